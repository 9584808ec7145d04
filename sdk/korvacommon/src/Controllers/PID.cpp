/*
 * Computes one PID step per call; the integral and the last error carry over, so one object serves
 * one loop, with its samples in order.
 */
#include "PID.hpp"

namespace KorvaCommon {
namespace Controllers {

// Kd comes before Ki.
PID::PID(double max_out, double min_out, double kp, double kd, double ki)
    : max(max_out), min(min_out), Kp(kp), Kd(kd), Ki(ki) {}

double PID::calculate(double setpoint, double measured, double dt) {
  const double e = setpoint - measured;
  integral += e * dt;
  double out = Kp * e + Ki * integral + Kd * (e - previous_error) / dt;
  if (out < min) out = min;
  if (out > max) out = max;
  previous_error = e;
  return out;
}

}  // namespace Controllers
}  // namespace KorvaCommon
