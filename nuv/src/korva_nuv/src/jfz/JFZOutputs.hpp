#pragma once
// The eight PWM outputs of the analogue and PWM board and their stop: used by the program and
// by its stop after it ended (korva_nuv_outputs_off); no ROS 2 here.
#include <string>
#include <utility>

namespace korva_jfz {

constexpr int kPwmChannels = 8;
// Topic leaf and duty-cycle file of each output, /pwm0 first.
extern const std::pair<const char*, const char*> kPwmOutputs[kPwmChannels];

// The duty file of an output (a system path) opened for the stop: non-blocking, so a FIFO
// without a reader does not hold anything up; -1 when it does not open.
int openDutyForStop(const std::string& duty_path);
// Duty 0 through a descriptor from openDutyForStop: no allocation, no open, so it may run after
// a fault. False when the write did not go through.
bool writeZeroDuty(int fd);

}  // namespace korva_jfz
