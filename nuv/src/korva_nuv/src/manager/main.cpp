// The manager program: board configuration, device units and the configuration browser.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "MANNode.hpp"

// Builds the manager node and spins it on this thread until ROS 2 shuts down, then returns 0; an
// exception during construction becomes the exit status instead.
int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_man" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<MANNode> manager;
  try {
    manager = std::make_unique<MANNode>("/opt/korva/config/current/", "nuv_man");
  } catch (const std::exception& e) {
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  rclcpp::spin(manager->node);
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  // The spin has returned, so none of its callbacks can still be running in the node destroyed
  // here.
  manager.reset();
  return 0;
}
