#pragma once

#include <std_msgs/msg/float32.hpp>

#include "KRVJointControl.hpp"

namespace KorvaCommon {
namespace Controllers {

// Position (rad) to a normalised motor command: PID on the error with a smoothed integral,
// an error dead band and a minimum command below which the motor is not driven.
class KRVPositionControl : public KRVJointControl<float> {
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
  void paramReload() override;
  // The angle's reference moved (a new encoder zero): the integral, the last error and where the
  // joint was last seen belong to the old frame and are dropped. Control thread only.
  void restartFrame();

private:
  // goal - current the way round that stays inside [lo, hi]; the short way when the limits
  // cover the circle.
  float errorWithin(float lo, float hi);

  // Where the joint was last seen, counted from lo without a fold, and the limits it was
  // counted under (errorWithin only).
  float joint_from_limits_ = 0;
  float seen_lo_ = 0, seen_hi_ = 0;
  bool joint_seen_ = false;
};

}  // namespace Controllers
}  // namespace KorvaCommon
