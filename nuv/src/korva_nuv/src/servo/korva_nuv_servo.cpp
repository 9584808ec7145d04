// The servo program: one joint under real-time control, on ROS 2 and in the browser.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "SRVNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_srv" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<ServoNode> servo;
  try {
    servo = std::make_unique<ServoNode>("/opt/korva/config/current/", "nuv_srv");
  } catch (const std::exception& e) {
    // The service manager restarts the program after a failure; a stop is clean.
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  // Two threads: the zero service (seconds of bus I/O on a slow encoder) runs in a callback group
  // of its own, so it holds up no other service, topic or timer.
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(servo->node);
  executor.spin();
  executor.remove_node(servo->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  servo.reset();
  return 0;
}
