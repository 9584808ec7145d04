// Overload supervision and the command watchdog (their stop is EMSStop, SRVNodeIO.cpp), and
// the signal handling.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "SRVNode.hpp"
#include "korva_signal_stop.hpp"

// Stops the servo when its current stays too high or when commands stop arriving. The ADC callback
// refreshes analog, the overload callback compares its average current with the active
// controller's limits (0.5 and 500 without one), and the watchdog checks the flags that commands
// set. Both stops go through EMSStop.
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
  // A negative count is the latch: torque_off is set again on each tick until the count is reset.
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
  // With an interval of 500 the count must exceed 50, so the 51st tick in a row above the
  // threshold trips.
  if (static_cast<float>(count) > static_cast<float>(limits.second) / 10.0f) {
    char amps[64];
    std::snprintf(amps, sizeof amps, "%.6f", current);
    log_manager->ROSERROR("Overload for servo: " + topic_prefix + " " + amps + " " + std::to_string(count));
    overload_count = -1;
    if (mode == 3 || mode == 5) goal = 0.0f;
    torque_off = true;
    EMSStop(nullptr, kMotorWait);
  }
}

void ServoNode::HWADCTimerCallback() {
  readAllADC();
  std::lock_guard<PiMutex> lock(analog_mutex);
  analog.update(adc, lpf_current_gain);
}

void ServoNode::safetyTimerCallback() {
  if (mode == 1) {
    // The flag is cleared at the end of each tick, so a stop means no command since the last one;
    // watchdog_stopped keeps it from repeating.
    if (!pwm_seen && !watchdog_stopped) {
      EMSStop(nullptr, kMotorWait);
      watchdog_stopped = true;
    }
    if (pwm_seen) watchdog_stopped = false;
    pwm_seen = false;
  } else if (mode == 5) {
    if (!velocity_seen && !watchdog_stopped) {
      goal = 0.0f;
      torque_off = true;
      EMSStop(nullptr, kMotorWait);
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

