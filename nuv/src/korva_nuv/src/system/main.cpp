// The system program: board health on ROS 2 and in the browser.
#include <malloc.h>

#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "SYSNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_sys" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<SYSNode> sys;
  try {
    sys = std::make_unique<SYSNode>("/opt/korva/config/current/", "nuv_sys");
  } catch (const std::exception& e) {
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  // Start-up (configuration files, DDS set-up) leaves freed heap behind; this program stays up
  // with a small steady heap, so give those pages back.
  malloc_trim(0);
  rclcpp::spin(sys->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  sys.reset();
  return 0;
}
