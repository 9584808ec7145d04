// The IMU program: orientation, motion, pose and odometry from the module's inertial sensors.
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "IMUNode.hpp"

int main(int argc, char** argv) {
  std::cout << "Node name: " << "nuv_imu" << std::endl;
  rclcpp::init(argc, argv);
  std::unique_ptr<IMUNode> imu;
  try {
    imu = std::make_unique<IMUNode>("/opt/korva/config/current/", "nuv_imu");
  } catch (const std::exception& e) {
    // A stop during the start is a stop; a failure is restarted by the service manager.
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  rclcpp::spin(imu->node);
  imu->shutdown();
  imu.reset();
  return 0;
}
