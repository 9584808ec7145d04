// The CAN motor drive program: four motors' speeds from ROS 2 onto the CAN bus.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "K8Node.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_k8" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<K8Node> k8;
  try {
    k8 = std::make_unique<K8Node>("/opt/korva/config/current/", "nuv_k8");
  } catch (const std::exception& e) {
    // The service manager restarts the program.
    std::cerr << e.what() << std::endl;
    rclcpp::shutdown();
    return 1;
  }
  rclcpp::spin(k8->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  // The destructor sends zero speed to every motor before the socket closes.
  k8.reset();
  return 0;
}
