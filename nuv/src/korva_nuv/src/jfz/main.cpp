// The analogue and PWM program: eight ADC inputs and eight PWM outputs on ROS 2.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "JFZNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_jfz" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<JFZNode> jfz;
  try {
    jfz = std::make_unique<JFZNode>("/opt/korva/config/current/", "nuv_jfz");
  } catch (const std::exception& e) {
    // The service manager restarts the program.
    std::cerr << e.what() << std::endl;
    rclcpp::shutdown();
    return 1;
  }
  rclcpp::spin(jfz->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  // The destructor sets every driven output to 0.
  jfz.reset();
  return 0;
}
