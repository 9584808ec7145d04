#include "KRVPositionControl.hpp"

#include <stdexcept>

namespace KorvaCommon {
namespace Controllers {

namespace {
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
}  // namespace

KRVPositionControl::KRVPositionControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                                       std::shared_ptr<KorvaLogManager> log)
    : KRVControl(std::move(path), std::move(owner), std::move(log)) {
  log_manager->ROSINFO("plugin param path: " + param_path);
  try {
    loadParameterFile();
    readJointParameters(*this);
    log_manager->ROSINFO(jointBanner(*this, "====== Config and Params ====="));
    if (!(limit_min < limit_max))
      throw std::invalid_argument("KRVPositionControl: this->limit_min < this->limit_max failed");
  } catch (...) {
    stopReloads();
    throw;
  }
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
  float kp, ki, kd, h, threshold, u_max, u_min;
  bool debug;
  {
    std::lock_guard<std::mutex> lock(param_mutex);
    kp = Kp, ki = Ki, kd = Kd, h = integral_history, threshold = error_threshold;
    u_max = pwm_max, u_min = pwm_min, debug = show_debug;
  }
  const float e = goal - current;
  last_error = e;
  integral = h * integral + (1.0f - h) * e;
  float u = kp * e + ki * integral + kd * (e - previous_error);
  if (u > u_max) u = u_max;
  if (u < -u_max) u = -u_max;
  if (std::fabs(e) < threshold) u = 0.0f;
  previous_error = e;
  if (std::fabs(u) < u_min) u = 0.0f;
  if (debug) printStep(kp, ki, kd, e, u, goal, current);
  command = u;
  return u;
}

void KRVPositionControl::paramReload() {
  readJointParameters(*this);
  log_manager->ROSINFO("KRV Position Control Param Reload");
}

float KRVPositionControl::getLimitMin() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return limit_min;
}

float KRVPositionControl::getLimitMax() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return limit_max;
}

}  // namespace Controllers
}  // namespace KorvaCommon
