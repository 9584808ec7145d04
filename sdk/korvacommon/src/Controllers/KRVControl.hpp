// Joint controllers stepped by the servo programs: a caller sets a goal and the measured
// value, calls doLoop once per control pass and sends the returned normalised motor
// command on. Gains and limits live in a parameter file of the controller's own, served as
// ROS 2 parameters of the owning node and reloaded shortly after a change.
#pragma once

#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <rclcpp/rclcpp.hpp>

#include "korva_common.hpp"

namespace KorvaCommon {
namespace Controllers {

class KRVControl {
public:
  virtual ~KRVControl();
  virtual float doLoop();
  virtual void paramReload();

  // Locked reads for threads other than the control thread.
  int getOverloadSafetyInterval() const;
  float getOverloadThreshold() const;

  std::shared_ptr<KorvaParameterManager> parameter_manager;
  std::shared_ptr<KorvaLogManager> log_manager;
  std::string param_path;
  std::shared_ptr<rclcpp::Node> node;
  int overload_safety_interval = 500;  // ms
  float overload_threshold = 5.0f;
  bool show_debug = false;
  const std::string version = "3.0.0";

  // Guards the parameter members: the reload thread writes them, the control step copies them.
  mutable std::mutex param_mutex;

protected:
  KRVControl() = default;
  KRVControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
             std::shared_ptr<KorvaLogManager> log);

  // Creates the parameter manager on the controller's file, hooks paramReload and declares
  // the parameters.
  void loadParameterFile();
  // Stops reloads before the derived part goes away; derived destructors call it first.
  void stopReloads();

  // Reads one parameter by name; a name the node does not have (or of another type)
  // leaves the value unchanged.
  void readParameter(const char* name, float& value) const;
  void readParameter(const char* name, double& value) const;
  void readParameter(const char* name, int& value) const;
  void readParameter(const char* name, bool& value) const;

  // The position and velocity controllers share their parameter table and banner. The
  // node is read without the lock, so a reload never holds up the control step.
  template <class Joint>
  void readJointParameters(Joint& c) {
    decltype(c.Kp) kp, ki, kd;
    float limit_min, limit_max, error_threshold, pwm_max, pwm_min, integral_history, threshold;
    bool debug;
    int interval;
    {
      std::lock_guard<std::mutex> lock(param_mutex);
      kp = c.Kp, ki = c.Ki, kd = c.Kd, limit_min = c.limit_min, limit_max = c.limit_max;
      error_threshold = c.error_threshold, pwm_max = c.pwm_max, pwm_min = c.pwm_min;
      integral_history = c.integral_history, debug = show_debug;
      interval = overload_safety_interval, threshold = overload_threshold;
    }
    readParameter("Kp", kp);
    readParameter("Ki", ki);
    readParameter("Kd", kd);
    readParameter("limit_min", limit_min);
    readParameter("limit_max", limit_max);
    readParameter("error_threshold", error_threshold);
    readParameter("pwm_max", pwm_max);
    readParameter("pwm_min", pwm_min);
    readParameter("integral_history", integral_history);
    readParameter("show_debug", debug);
    readParameter("overload_safety_interval", interval);
    readParameter("overload_threshold", threshold);
    std::lock_guard<std::mutex> lock(param_mutex);
    c.Kp = kp, c.Ki = ki, c.Kd = kd, c.limit_min = limit_min, c.limit_max = limit_max;
    c.error_threshold = error_threshold, c.pwm_max = pwm_max, c.pwm_min = pwm_min;
    c.integral_history = integral_history, show_debug = debug;
    overload_safety_interval = interval, overload_threshold = threshold;
  }

  template <class Joint>
  std::string jointBanner(const Joint& c, const char* title) const {
    std::lock_guard<std::mutex> lock(param_mutex);
    std::ostringstream s;
    s << title << "\n"
      << "Plugin Version: " << version << "\n"
      << "p_Kp: " << c.Kp << "\n"
      << "p_Ki: " << c.Ki << "\n"
      << "p_Kd: " << c.Kd << "\n"
      << "p_limit_min: " << c.limit_min << "\n"
      << "p_limit_max: " << c.limit_max << "\n"
      << "p_error_threshold: " << c.error_threshold << "\n"
      << "p_integral_history: " << c.integral_history << "\n"
      << "p_pwm_max: " << c.pwm_max << "\n"
      << "p_pwm_min: " << c.pwm_min << "\n"
      << "p_overload_safety_interval (ms): " << overload_safety_interval << "\n"
      << "p_overload_threshold: " << overload_threshold << "\n"
      << "==============================\n";
    return s.str();
  }

  // The construction both joint controllers share: log the file, declare its parameters, read
  // them, log the banner, then insist on limit_min < limit_max (std::invalid_argument naming
  // the controller otherwise). Reloads stop again when it fails.
  template <class Joint>
  void loadJoint(Joint& c, const char* banner, const char* name) {
    log_manager->ROSINFO("plugin param path: " + param_path);
    try {
      loadParameterFile();
      readJointParameters(c);
      log_manager->ROSINFO(jointBanner(c, banner));
      if (!(c.limit_min < c.limit_max))
        throw std::invalid_argument(std::string(name) + ": this->limit_min < this->limit_max failed");
    } catch (...) {
      stopReloads();
      throw;
    }
  }

  // What one step uses of the parameters, copied under the lock (held only for the copy).
  struct StepParameters {
    double kp, ki, kd;
    float integral_history, error_threshold, pwm_max, pwm_min;
    bool debug;
  };
  template <class Joint>
  StepParameters stepParameters(const Joint& c) const {
    std::lock_guard<std::mutex> lock(param_mutex);
    return {c.Kp, c.Ki, c.Kd, c.integral_history, c.error_threshold, c.pwm_max, c.pwm_min, show_debug};
  }

  // The error of this step; also updates the last error and the smoothed integral.
  template <class Joint>
  static float stepError(Joint& c, float integral_history) {
    const float e = c.goal - c.current;
    c.last_error = e;
    c.integral = integral_history * c.integral + (1.0f - integral_history) * e;
    return e;
  }

  template <class Joint>
  std::pair<float, float> limits(const Joint& c) const {
    std::lock_guard<std::mutex> lock(param_mutex);
    return {c.limit_min, c.limit_max};
  }

  // Standard-output trace of one step.
  static void printStep(double kp, double ki, double kd, float error, float command, float goal,
                        float current);
};

}  // namespace Controllers
}  // namespace KorvaCommon
