// Motor output and the effort it stands for in PWM mode.
#include <iostream>
#include <mutex>

#include "SRVNode.hpp"

bool ServoNode::writeMotor(float x) {
  const int velocity_mode = (mode == 3 || mode == 5) ? 1 : 0;
  bool failed = false;
  std::string reason;
  if (motor_lock_hook) motor_lock_hook();
  {
    // The torque flag is read under the lock: every stop sets it before it takes the lock, so a
    // write that waited here never brings back the torque a stop took away.
    std::lock_guard<PiMutex> lock(motor_mutex);
    const bool torque = !torque_off;
    if (x != last_command || torque != last_torque) {
      KorvaIO::VoidResponse response;
      if (servo->WriteMotorSpeed(KorvaIO::ACT::Servo::kAllMotors, torque, velocity_mode, x, response)) {
        last_command = x;
        last_torque = torque;
        motor_write_log.succeeded();
      } else {
        failed = true;
        reason = response.message;
      }
    }
  }
  if (failed) {
    // last_command keeps its value, so the next call writes again.
    motor_write_log.failed("Servo write FAILED: " + reason);
  }
  return !failed;
}

void ServoNode::sendMotor(float x) {
  writeMotor(x);
  pwm_seen = true;
}

double ServoNode::pwmModeEffort() { return korva_servo::pwmEffort(last_command, velocity); }
