// Motor output and the effort it stands for in PWM mode.
#include <iostream>
#include <mutex>

#include "SRVNode.hpp"

void ServoNode::sendMotor(float x) {
  const bool torque = !torque_off;
  const int velocity_mode = (mode == 3 || mode == 5) ? 1 : 0;
  bool failed = false;
  std::string reason;
  {
    // Comparison, write and bookkeeping are one step under the lock.
    std::lock_guard<PiMutex> lock(motor_mutex);
    if (x != last_command) {
      KorvaIO::VoidResponse response;
      if (servo->WriteMotorSpeed(KorvaIO::ACT::Servo::kAllMotors, torque, velocity_mode, x, response)) {
        last_command = x;
      } else {
        failed = true;
        reason = response.message;
      }
    }
  }
  if (failed) {
    // last_command keeps its value, so the next call writes again.
    std::cerr << "Servo write FAILED: " << reason << std::endl;
    log_manager->ROSERROR(reason);
  }
  pwm_seen = true;
}

double ServoNode::pwmModeEffort() { return korva_servo::pwmEffort(last_command, velocity); }
