// The camera program: a Video4Linux2 camera's frames on ROS 2, its controls as parameters.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "CAMNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_cam" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<CAMNode> cam;
  try {
    cam = std::make_unique<CAMNode>("/opt/korva/config/current/", "nuv_cam");
  } catch (const std::exception& e) {
    // The service manager restarts the program.
    std::cerr << e.what() << std::endl;
    rclcpp::shutdown();
    return 1;
  }
  rclcpp::spin(cam->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  cam.reset();
  return 0;
}
