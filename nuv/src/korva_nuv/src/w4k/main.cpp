// The mobile-network program: the modem board on ROS 2 and in the browser.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "W4KNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_w4k" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<W4KNode> w4k;
  try {
    w4k = std::make_unique<W4KNode>("/opt/korva/config/current/", "nuv_w4k");
  } catch (const std::exception& e) {
    // The constructor throws, for instance, on a missing launch key; the exception decides the
    // exit status.
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  rclcpp::spin(w4k->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  // Destroying the node here joins its thread before main returns.
  w4k.reset();
  return 0;
}
