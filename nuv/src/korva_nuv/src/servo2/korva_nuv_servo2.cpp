// The servo2 program: one joint on the GIM CAN drive, on ROS 2 and in the browser.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "SRV2Node.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_srv2" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<Servo2Node> servo;
  try {
    servo = std::make_unique<Servo2Node>("/opt/korva/config/current/", "nuv_srv2");
  } catch (const std::exception& e) {
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  rclcpp::spin(servo->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  servo.reset();
  return 0;
}
