// The GNSS program: the board's receiver on ROS 2 and in the browser.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "ZRWNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_zrw" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<ZRWNode> zrw;
  try {
    zrw = std::make_unique<ZRWNode>("/opt/korva/config/current/", "nuv_zrw");
  } catch (const std::exception& e) {
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  rclcpp::spin(zrw->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  // A receiver failure shut ROS 2 down; its status becomes ours once every thread has ended.
  const int status = zrw->stop();
  zrw.reset();
  return status;
}
