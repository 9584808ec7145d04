#include "KRVVelocityControl.hpp"

#include <stdexcept>

namespace KorvaCommon {
namespace Controllers {

KRVVelocityControl::KRVVelocityControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                                       std::shared_ptr<KorvaLogManager> log)
    : KRVControl(std::move(path), std::move(owner), std::move(log)) {
  log_manager->ROSINFO("plugin param path: " + param_path);
  try {
    loadParameterFile();
    readJointParameters(*this);
    log_manager->ROSINFO(jointBanner(*this, "====== Config and Params RT ====="));
    if (!(limit_min < limit_max))
      throw std::invalid_argument("KRVVelocityControl: this->limit_min < this->limit_max failed");
  } catch (...) {
    stopReloads();
    throw;
  }
}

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
  double kp, ki, kd;
  float h, threshold, u_max, u_min;
  bool debug;
  {
    std::lock_guard<std::mutex> lock(param_mutex);
    kp = Kp, ki = Ki, kd = Kd, h = integral_history, threshold = error_threshold;
    u_max = pwm_max, u_min = pwm_min, debug = show_debug;
  }
  const float e = goal - current;
  last_error = e;
  integral = h * integral + (1.0f - h) * e;
  float u = 0.0f;
  if (!(std::fabs(e) < threshold))
    u = static_cast<float>(kp * e + ki * integral + kd * (e - previous_error));
  // Friction offset: a moving command starts at pwm_min.
  if (u > 0.0f) u += u_min;
  if (u < 0.0f) u -= u_min;
  if (u > u_max) u = u_max;
  if (u < -u_max) u = -u_max;
  previous_error = e;
  if (debug) printStep(kp, ki, kd, e, u, goal, current);
  command = u;
  return u;
}

void KRVVelocityControl::paramReload() {
  readJointParameters(*this);
  log_manager->ROSINFO("KRV Velocity Control Param Reload");
}

float KRVVelocityControl::getLimitMin() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return limit_min;
}

float KRVVelocityControl::getLimitMax() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return limit_max;
}

}  // namespace Controllers
}  // namespace KorvaCommon
