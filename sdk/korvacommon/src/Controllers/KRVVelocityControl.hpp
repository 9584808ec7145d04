#pragma once

#include <std_msgs/msg/float32.hpp>

#include "KRVJointControl.hpp"

namespace KorvaCommon {
namespace Controllers {

// Velocity (rad/s) to a normalised motor command: PID on the error with a smoothed
// integral and an error dead band; a friction offset pwm_min is added to any non-zero command.
class KRVVelocityControl : public KRVJointControl<double> {
public:
  // Fails (std::invalid_argument) unless limit_min < limit_max in the file.
  KRVVelocityControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                     std::shared_ptr<KorvaLogManager> log);
  ~KRVVelocityControl() override;

  // Goal limited to the limits; a value that is not finite is ignored.
  void setGoalVelocity(std::shared_ptr<const std_msgs::msg::Float32> msg);
  // Measured velocity; a value that is not finite is ignored.
  void setJointState(std::shared_ptr<const std_msgs::msg::Float32> msg);
  float doLoop() override;
  void paramReload() override;
};

}  // namespace Controllers
}  // namespace KorvaCommon
