#pragma once

#include <atomic>

#include <std_msgs/msg/float32.hpp>

#include "KRVControl.hpp"

namespace KorvaCommon {
namespace Controllers {

// Position (rad) to a normalised motor command: PID on the error with a smoothed integral,
// an error dead band and a minimum command below which the motor is not driven.
class KRVPositionControl : public KRVControl {
public:
  // Fails (std::invalid_argument) unless limit_min < limit_max in the file.
  KRVPositionControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                     std::shared_ptr<KorvaLogManager> log);
  ~KRVPositionControl() override;

  // Goal limited to [-pi, pi] and then to the limits; a value that is not finite is ignored.
  void setGoalPosition(std::shared_ptr<const std_msgs::msg::Float32> msg);
  // Encoder angle in [0, 2 pi) becomes (-pi, pi]; a value that is not finite is ignored.
  void setJointState(std::shared_ptr<const std_msgs::msg::Float32> msg);
  float doLoop() override;
  // The last command (not the error).
  float getError() const { return command.load(); }
  void paramReload() override;

  float getLimitMin() const;
  float getLimitMax() const;

  float Kp = 0, Ki = 0, Kd = 0;
  float goal = 0, current = 0, integral = 0, previous_error = 0;
  float limit_max = 0, limit_min = 0, error_threshold = 0, last_error = 0;
  std::atomic<float> command{0.0f};
  float pwm_min = 0, pwm_max = 0, integral_history = 0.99f;
};

}  // namespace Controllers
}  // namespace KorvaCommon
