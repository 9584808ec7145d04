#include "KRVPositionControl.hpp"

namespace KorvaCommon {
namespace Controllers {

namespace {
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// goal - current the short way round the circle, in [-pi, pi]. The measured angle is folded
// into (-pi, pi], so a joint held at a goal near +-pi crosses the fold with every overshoot: the
// plain difference would then be about 2 pi and drive it the long way round at full command.
float shortWayError(float goal, float current) {
  float e = goal - current;
  if (e > kPi) e -= kTwoPi;
  if (e < -kPi) e += kTwoPi;
  return e;
}
}  // namespace

KRVPositionControl::KRVPositionControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                                       std::shared_ptr<KorvaLogManager> log)
    : KRVJointControl(std::move(path), std::move(owner), std::move(log)) {
  loadJoint("====== Config and Params =====", "KRVPositionControl");
}

KRVPositionControl::~KRVPositionControl() { stopReloads(); }

void KRVPositionControl::setGoalPosition(std::shared_ptr<const std_msgs::msg::Float32> msg) {
  float g = msg->data;
  if (!std::isfinite(g)) return;
  if (g > kPi) g = kPi;
  if (g < -kPi) g = -kPi;
  std::lock_guard<std::mutex> lock(param_mutex);
  if (g > limit_max) g = limit_max;
  if (g < limit_min) g = limit_min;
  goal = g;
}

void KRVPositionControl::setJointState(std::shared_ptr<const std_msgs::msg::Float32> msg) {
  float c = msg->data;
  if (!std::isfinite(c)) return;
  if (c > kPi) c -= kTwoPi;
  current = c;
}

float KRVPositionControl::doLoop() {
  // Single precision throughout.
  const StepParameters p = stepParameters();
  const float kp = p.kp, ki = p.ki, kd = p.kd;
  const float threshold = p.error_threshold, u_max = p.pwm_max, u_min = p.pwm_min;
  const float e = stepError(shortWayError(goal, current), p.integral_history);
  float u = kp * e + ki * integral + kd * (e - previous_error);
  if (u > u_max) u = u_max;
  if (u < -u_max) u = -u_max;
  if (std::fabs(e) < threshold) u = 0.0f;
  previous_error = e;
  if (std::fabs(u) < u_min) u = 0.0f;
  if (p.debug) printStep(kp, ki, kd, e, u, goal, current);
  command = u;
  return u;
}

void KRVPositionControl::paramReload() {
  readJointParameters();
  log_manager->ROSINFO("KRV Position Control Param Reload");
}

}  // namespace Controllers
}  // namespace KorvaCommon
