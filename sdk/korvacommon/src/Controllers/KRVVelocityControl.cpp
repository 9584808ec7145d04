/*
 * Turns a velocity error into a motor command within [-pwm_max, pwm_max]. The setters store the
 * goal and the measured value; each doLoop call takes one set of parameters, gets the error
 * through stepError and keeps it for the next call's derivative term. The gains therefore depend
 * on how often doLoop runs, as no time step enters the sum.
 */
#include "KRVVelocityControl.hpp"

namespace KorvaCommon {
namespace Controllers {

KRVVelocityControl::KRVVelocityControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                                       std::shared_ptr<KorvaLogManager> log)
    : KRVJointControl(std::move(path), std::move(owner), std::move(log)) {
  loadJoint("====== Config and Params RT =====", "KRVVelocityControl");
}

// A reload runs this class's paramReload, so reloads have to end before this part of the object is
// gone.
KRVVelocityControl::~KRVVelocityControl() { stopReloads(); }

void KRVVelocityControl::setGoalVelocity(std::shared_ptr<const std_msgs::msg::Float32> msg) {
  float g = msg->data;
  if (!std::isfinite(g)) return;
  std::lock_guard<std::mutex> lock(param_mutex);
  if (g > limit_max) g = limit_max;
  if (g < limit_min) g = limit_min;
  goal = g;
}

void KRVVelocityControl::setJointState(std::shared_ptr<const std_msgs::msg::Float32> msg) {
  if (std::isfinite(msg->data)) current = msg->data;
}

float KRVVelocityControl::doLoop() {
  const StepParameters p = stepParameters();
  const double kp = p.kp, ki = p.ki, kd = p.kd;
  const float threshold = p.error_threshold, u_max = p.pwm_max, u_min = p.pwm_min;
  const float e = stepError(goal - current, p.integral_history);
  float u = 0.0f;
  // An error equal to the threshold still drives the motor.
  if (!(std::fabs(e) < threshold))
    u = static_cast<float>(kp * e + ki * integral + kd * (e - previous_error));
  // Friction offset: a moving command starts at pwm_min.
  if (u > 0.0f) u += u_min;
  if (u < 0.0f) u -= u_min;
  // Limited after the offset, so that the offset cannot lift the command past pwm_max: 1.0 + 0.1
  // is cut to 0.8.
  if (u > u_max) u = u_max;
  if (u < -u_max) u = -u_max;
  previous_error = e;
  if (p.debug) printStep(kp, ki, kd, e, u, goal, current);
  command = u;
  return u;
}

void KRVVelocityControl::paramReload() {
  readJointParameters();
  log_manager->ROSINFO("KRV Velocity Control Param Reload");
}

}  // namespace Controllers
}  // namespace KorvaCommon
