// Overload supervision, the command watchdog, the emergency stop and the signal stop.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "SRVNode.hpp"
#include "korva_signal_stop.hpp"

namespace {

// Writes zero with the torque off to every motor; the caller holds motor_mutex.
bool writeStop(ServoNode& node, std::string* failure) {
  KorvaIO::VoidResponse response;
  const bool ok = node.servo->WriteMotorSpeed(KorvaIO::ACT::Servo::kAllMotors, false, 0, 0.0f, response);
  if (!ok) {
    node.motor_write_log.failed("Servo write FAILED: " + response.message);
    if (failure) *failure = response.message;
  } else {
    node.motor_write_log.succeeded();
  }
  node.last_command = 0;
  node.last_torque = false;
  return ok;
}

}  // namespace

bool ServoNode::EMSStop(std::string* failure) {
  std::lock_guard<PiMutex> lock(motor_mutex);
  return writeStop(*this, failure);
}

std::pair<float, int> ServoNode::overloadLimits() const {
  if ((mode == 2 || mode == 4) && position_controller) {
    return {position_controller->getOverloadThreshold(), position_controller->getOverloadSafetyInterval()};
  }
  if ((mode == 3 || mode == 5) && velocity_controller) {
    return {velocity_controller->getOverloadThreshold(), velocity_controller->getOverloadSafetyInterval()};
  }
  return {0.5f, 500};
}

void ServoNode::overloadTimerCallback() {
  if (overload_count < 0) {
    torque_off = true;
    return;
  }
  const auto limits = overloadLimits();
  double average = 0;
  {
    std::lock_guard<PiMutex> lock(analog_mutex);
    average = analog.average_current;
  }
  const double current = std::fabs(average);
  const int count = current > limits.first ? overload_count + 1 : 0;
  overload_count = count;
  if (static_cast<float>(count) > static_cast<float>(limits.second) / 10.0f) {
    char amps[64];
    std::snprintf(amps, sizeof amps, "%.6f", current);
    log_manager->ROSERROR("Overload for servo: " + topic_prefix + " " + amps + " " + std::to_string(count));
    overload_count = -1;
    if (mode == 3 || mode == 5) goal = 0.0f;
    torque_off = true;
    EMSStop();
  }
}

void ServoNode::HWADCTimerCallback() {
  readAllADC();
  std::lock_guard<PiMutex> lock(analog_mutex);
  analog.update(adc, lpf_current_gain);
}

void ServoNode::safetyTimerCallback() {
  if (mode == 1) {
    if (!pwm_seen && !watchdog_stopped) {
      EMSStop();
      watchdog_stopped = true;
    }
    if (pwm_seen) watchdog_stopped = false;
    pwm_seen = false;
  } else if (mode == 5) {
    if (!velocity_seen && !watchdog_stopped) {
      goal = 0.0f;
      torque_off = true;
      EMSStop();
      watchdog_stopped = true;
    }
    if (velocity_seen) watchdog_stopped = false;
    velocity_seen = false;
  }
}

void ServoNode::registerSignalHandlers() {
  korva::SignalStop::install();
  std::cout << "Register signal handlers" << std::endl;
}

void ServoNode::signalHandler(int signal) { korva::SignalStop::handler(signal); }

// On the stop thread: the process ends right after this returns.
void ServoNode::signalStop(int signal) {
  torque_off = true;
  korva::SignalStop::print(std::string(korva::SignalStop::message(signal)) + "\n");
  korva::SignalStop::print("EMS Safety Stop 2\n");
  // A faulted thread may hold the lock for good: the wait is bounded, and past it the stop is
  // written beside the holder (each duty value is one write of its own file). No log and no
  // stdio: a faulted thread may hold their locks too.
  std::unique_lock<PiMutex> lock(motor_mutex, std::defer_lock);
  const bool locked = lock.try_lock_for(std::chrono::milliseconds(100));
  if (!locked) {
    korva::SignalStop::print("EMS Safety Stop: motor lock not free within 100 ms, stop written beside its holder\n");
  }
  KorvaIO::VoidResponse response;
  if (!servo->WriteMotorSpeed(KorvaIO::ACT::Servo::kAllMotors, false, 0, 0.0f, response)) {
    korva::SignalStop::print("Servo write FAILED: " + response.message + "\n");
  }
  if (locked) {
    last_command = 0;
    last_torque = false;
  }
}
