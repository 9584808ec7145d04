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
    std::cerr << e.what() << std::endl;
    // A stop while the camera is awaited is a normal stop; anything else is a failure the
    // service manager restarts the program after.
    const bool stopped = !rclcpp::ok();
    rclcpp::shutdown();
    return stopped ? 0 : 1;
  }
  rclcpp::spin(cam->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  cam.reset();
  return 0;
}
