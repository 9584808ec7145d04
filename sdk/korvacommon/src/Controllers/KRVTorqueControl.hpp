#pragma once

#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>

#include "KRVControl.hpp"

namespace KorvaCommon {
namespace Controllers {

// Placeholder: no program drives a joint by torque yet. Every operation does nothing.
class KRVTorqueControl : public KRVControl {
public:
  KRVTorqueControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                   std::shared_ptr<KorvaLogManager> log);

  void setJointState(std::shared_ptr<const sensor_msgs::msg::JointState> msg);
  void setGoalTorque(std::shared_ptr<const std_msgs::msg::Float32> msg);
  // Always 0: no motor command.
  float doLoop() override;
  void paramReload() override;
};

}  // namespace Controllers
}  // namespace KorvaCommon
