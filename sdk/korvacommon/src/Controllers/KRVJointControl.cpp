/*
 * Moves parameters between the ROS node and the control step. Construction and reloads read the
 * node into locals and publish them under param_mutex in one go; each step takes its own copy
 * under the same lock and works from that. Sets that would break the order of the limits are
 * refused before they are stored. The error and integral state belongs to the stepping code and is
 * changed without the lock.
 */
#include "KRVJointControl.hpp"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace KorvaCommon {
namespace Controllers {

template <class Gain>
float KRVJointControl<Gain>::getLimitMin() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return limit_min;
}

template <class Gain>
float KRVJointControl<Gain>::getLimitMax() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return limit_max;
}

template <class Gain>
void KRVJointControl<Gain>::loadJoint(const char* banner, const char* name) {
  log_manager->ROSINFO("plugin param path: " + param_path);
  try {
    loadParameterFile();
    readJointParameters();
    log_manager->ROSINFO(jointBanner(banner));
    // Written as a negation so that NaN fails too. A file that sets neither limit also fails, as
    // both stay 0 and 0 < 0 is false.
    if (!(limit_min < limit_max))
      throw std::invalid_argument(std::string(name) + ": this->limit_min < this->limit_max failed");
    // Added last, once the loaded limits are known to be in order.
    checkParameterSets([this](const std::vector<rclcpp::Parameter>& parameters) { return checkLimits(parameters); });
  } catch (...) {
    // When a constructor throws, its own destructor does not run, so reloads must be stopped here,
    // while the derived part still exists.
    stopReloads();
    throw;
  }
}

// Works out the limits as they would be after the set: the members first, then the node's values,
// then those in the set. With -1 and 1 in force, limit_min = 2 alone gives 2 < 1 and is refused,
// while 2 and 3 set together pass, because the comparison waits until the whole set has been seen.
template <class Gain>
rcl_interfaces::msg::SetParametersResult KRVJointControl<Gain>::checkLimits(
    const std::vector<rclcpp::Parameter>& parameters) {
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  result.reason = "success";
  float min, max;
  {
    std::lock_guard<std::mutex> lock(param_mutex);
    min = limit_min, max = limit_max;
  }
  // The other limit as the node holds it now: a reload may not have brought it here yet.
  readParameter("limit_min", min);
  readParameter("limit_max", max);
  bool touched = false;
  for (const auto& p : parameters) {
    // as_double throws on any other type, so those entries are passed over.
    if (p.get_type() != rclcpp::ParameterType::PARAMETER_DOUBLE) continue;
    if (p.get_name() == "limit_min") {
      min = static_cast<float>(p.as_double());
      touched = true;
    } else if (p.get_name() == "limit_max") {
      max = static_cast<float>(p.as_double());
      touched = true;
    }
  }
  // A set that names neither limit passes without a comparison.
  if (!touched || min < max) return result;
  result.successful = false;
  result.reason = "Invalid parameter. Check the limits: this->limit_min < this->limit_max failed. [ECODE: 5]";
  log_manager->ROSERROR(result.reason);
  return result;
}

template <class Gain>
void KRVJointControl<Gain>::readJointParameters() {
  // The locals start from the current members because readParameter leaves a value alone when the
  // node cannot supply it.
  Gain kp, ki, kd;
  float min, max, threshold, u_max, u_min, history, overload;
  bool debug;
  int interval;
  {
    std::lock_guard<std::mutex> lock(param_mutex);
    kp = Kp, ki = Ki, kd = Kd, min = limit_min, max = limit_max;
    threshold = error_threshold, u_max = pwm_max, u_min = pwm_min;
    history = integral_history, debug = show_debug;
    interval = overload_safety_interval, overload = overload_threshold;
  }
  readParameter("Kp", kp);
  readParameter("Ki", ki);
  readParameter("Kd", kd);
  readParameter("limit_min", min);
  readParameter("limit_max", max);
  readParameter("error_threshold", threshold);
  readParameter("pwm_max", u_max);
  readParameter("pwm_min", u_min);
  readParameter("integral_history", history);
  readParameter("show_debug", debug);
  readParameter("overload_safety_interval", interval);
  readParameter("overload_threshold", overload);
  // All values are stored under one lock, so a step never sees a new Kp beside an old Ki.
  std::lock_guard<std::mutex> lock(param_mutex);
  Kp = kp, Ki = ki, Kd = kd, limit_min = min, limit_max = max;
  error_threshold = threshold, pwm_max = u_max, pwm_min = u_min;
  integral_history = history, show_debug = debug;
  overload_safety_interval = interval, overload_threshold = overload;
}

template <class Gain>
std::string KRVJointControl<Gain>::jointBanner(const char* title) const {
  // The mutex is not recursive, so callers must not hold it; the same goes for stepParameters.
  std::lock_guard<std::mutex> lock(param_mutex);
  std::ostringstream s;
  s << title << "\n"
    << "Plugin Version: " << version << "\n"
    << "p_Kp: " << Kp << "\n"
    << "p_Ki: " << Ki << "\n"
    << "p_Kd: " << Kd << "\n"
    << "p_limit_min: " << limit_min << "\n"
    << "p_limit_max: " << limit_max << "\n"
    << "p_error_threshold: " << error_threshold << "\n"
    << "p_integral_history: " << integral_history << "\n"
    << "p_pwm_max: " << pwm_max << "\n"
    << "p_pwm_min: " << pwm_min << "\n"
    << "p_overload_safety_interval (ms): " << overload_safety_interval << "\n"
    << "p_overload_threshold: " << overload_threshold << "\n"
    << "==============================\n";
  return s.str();
}

template <class Gain>
typename KRVJointControl<Gain>::StepParameters KRVJointControl<Gain>::stepParameters() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return {Kp, Ki, Kd, integral_history, error_threshold, pwm_max, pwm_min, limit_min, limit_max, show_debug};
}

// The integral is a running average, not a growing sum: with history 0.99 and a steady error of
// 0.5 it goes 0, 0.005, 0.00995 and tends towards 0.5. previous_error is left to the caller, which
// still needs the old value for its derivative term.
template <class Gain>
float KRVJointControl<Gain>::stepError(float e, float history) {
  last_error = e;
  integral = history * integral + (1.0f - history) * e;
  return e;
}

// Takes the gains as double so that one signature serves both precisions.
template <class Gain>
void KRVJointControl<Gain>::printStep(double kp, double ki, double kd, float error, float command, float goal,
                                      float current) {
  std::cout << "Kp,Ki,Kd: " << kp << " " << ki << " " << kd << "\n"
            << "Error: " << error << "\n"
            << "Command: " << command << "\n"
            << "Goal: " << goal << "\n"
            << "Current: " << current << "\n"
            << std::string(82, '=') << std::endl;
}

// The template bodies are visible only here and the header declares these two extern, so another
// Gain type needs its own line in both places to link.
template class KRVJointControl<float>;
template class KRVJointControl<double>;

}  // namespace Controllers
}  // namespace KorvaCommon
