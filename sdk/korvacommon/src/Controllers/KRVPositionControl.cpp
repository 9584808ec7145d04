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

// How much of the circle limits may leave out and still count as all of it: limits written to
// two decimals (-3.14, 3.14) stand for the whole circle, and a joint held near pi must not go
// the long way round for a goal a hair across the fold.
constexpr float kCircleSlack = 0.01f;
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
  const float e = stepError(errorWithin(p.limit_min, p.limit_max), p.integral_history);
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

float KRVPositionControl::errorWithin(float lo, float hi) {
  if (hi - lo >= kTwoPi - kCircleSlack) {
    joint_seen_ = false;
    return shortWayError(goal, current);
  }
  // Where the joint was seen under other limits says nothing about the way round these: after
  // a change it is worked out afresh from where the joint is now.
  if (joint_seen_ && (lo != seen_lo_ || hi != seen_hi_)) joint_seen_ = false;
  // The limits are one unbroken stretch in [lo, lo + 2 pi): the joint's angle there.
  float r = std::fmod(current - lo, kTwoPi);
  if (r < 0.0f) r += kTwoPi;
  r += lo;
  if (r > hi) {
    // Outside the limits: back the way it left them (first seen there: over the nearer limit),
    // never on across the rest of the excluded arc.
    const float below = r - kTwoPi;
    const bool back_below = joint_seen_ ? std::fabs(below - joint_from_limits_) < std::fabs(r - joint_from_limits_)
                                        : lo - below < r - hi;
    if (back_below) r = below;
  }
  joint_from_limits_ = r;
  seen_lo_ = lo;
  seen_hi_ = hi;
  joint_seen_ = true;
  return goal - r;
}

void KRVPositionControl::restartFrame() {
  integral = 0.0f;
  previous_error = 0.0f;
  last_error = 0.0f;
  joint_seen_ = false;
}

void KRVPositionControl::paramReload() {
  readJointParameters();
  log_manager->ROSINFO("KRV Position Control Param Reload");
}

}  // namespace Controllers
}  // namespace KorvaCommon
