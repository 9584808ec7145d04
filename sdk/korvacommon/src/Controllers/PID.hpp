#pragma once

namespace KorvaCommon {
namespace Controllers {

// Plain PID on a time step, with the output clamped to [min, max]. No program uses it.
class PID {
public:
  PID(double max, double min, double Kp, double Kd, double Ki);

  // dt must not be 0 (the derivative divides by it).
  double calculate(double setpoint, double measured, double dt);

  double max, min, Kp, Kd, Ki;
  double previous_error = 0.0;
  double integral = 0.0;
};

}  // namespace Controllers
}  // namespace KorvaCommon
