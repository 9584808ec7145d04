// The radar program: presence and vital signs on ROS 2 and in the browser.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "RadarNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_radar" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<RadarNode> radar;
  try {
    radar = std::make_unique<RadarNode>("/opt/korva/config/current/", "nuv_radar");
  } catch (const std::exception& e) {
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  rclcpp::spin(radar->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  radar.reset();
  return 0;
}
