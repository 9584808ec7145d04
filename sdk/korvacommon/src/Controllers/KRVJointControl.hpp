#pragma once

#include <atomic>
#include <string>

#include "KRVControl.hpp"

namespace KorvaCommon {
namespace Controllers {

// What the position and velocity controllers share: the gains (Gain is their precision), goal
// and measurement, limits, the smoothed integral, the parameter table, its banner and reload,
// and the first part of every step.
template <class Gain>
class KRVJointControl : public KRVControl {
public:
  // The last command (not the error).
  float getError() const { return command.load(); }
  float getLimitMin() const;
  float getLimitMax() const;

  Gain Kp = 0, Ki = 0, Kd = 0;
  float goal = 0, current = 0, integral = 0, previous_error = 0;
  float limit_max = 0, limit_min = 0, error_threshold = 0, last_error = 0;
  std::atomic<float> command{0.0f};
  float pwm_min = 0, pwm_max = 0, integral_history = 0.99f;

protected:
  using KRVControl::KRVControl;

  // The construction both share, called from the derived constructor once the object is
  // whole: log the file, declare its parameters, read them, log the banner, then insist on
  // limit_min < limit_max (std::invalid_argument naming the controller otherwise). Reloads
  // stop again when it fails.
  void loadJoint(const char* banner, const char* name);
  // Refuses a set that would leave limit_min not below limit_max, as construction does.
  rcl_interfaces::msg::SetParametersResult checkLimits(const std::vector<rclcpp::Parameter>& parameters);
  // Reads the parameter table from the node. The node is read without the lock, so a reload
  // never holds up the control step.
  void readJointParameters();
  std::string jointBanner(const char* title) const;

  // What one step uses of the parameters, copied under the lock (held only for the copy).
  struct StepParameters {
    Gain kp, ki, kd;
    float integral_history, error_threshold, pwm_max, pwm_min, limit_min, limit_max;
    bool debug;
  };
  StepParameters stepParameters() const;
  // Takes e as this step's error: updates the last error and the smoothed integral.
  float stepError(float e, float integral_history);

  // Standard-output trace of one step.
  static void printStep(double kp, double ki, double kd, float error, float command, float goal,
                        float current);
};

extern template class KRVJointControl<float>;
extern template class KRVJointControl<double>;

}  // namespace Controllers
}  // namespace KorvaCommon
