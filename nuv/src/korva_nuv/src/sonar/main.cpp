// The sonar program: an ultrasonic ranger on ROS 2 and in the browser.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "SONNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_snr" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<SONNode> sonar;
  try {
    sonar = std::make_unique<SONNode>("/opt/korva/config/current/", "nuv_snr");
  } catch (const std::exception& e) {
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  // Blocks until ROS shuts down, either on a signal such as SIGINT or from the node's own sensor
  // failure.
  rclcpp::spin(sonar->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  // Read before the reset, which joins the worker thread and destroys the node holding the flag.
  const bool failed = sonar->failed();
  sonar.reset();
  return failed ? 1 : 0;
}
