// Motor output, each motor on a thread of its own: the drive writes, the emergency stop, the
// signal stop, and the effort the output stands for in PWM mode.
#include <cstring>
#include <iostream>
#include <mutex>

#include "SRVNode.hpp"
#include "korva_signal_stop.hpp"

namespace {

// A command for every motor in one word, so that each motor's thread reads it whole.
uint64_t packMotorJob(float x, bool torque, int velocity_mode) {
  uint32_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return uint64_t{bits} | (torque ? uint64_t{1} << 32 : 0) | (velocity_mode ? uint64_t{1} << 33 : 0);
}

void unpackMotorJob(uint64_t job, float& x, bool& torque, int& velocity_mode) {
  const auto bits = static_cast<uint32_t>(job);
  std::memcpy(&x, &bits, sizeof x);
  torque = (job >> 32) & 1;
  velocity_mode = (job >> 33) & 1 ? 1 : 0;
}

}  // namespace

bool ServoNode::writeMotorLane(std::size_t i) {
  float x = 0;
  bool torque = false;
  int velocity_mode = 0;
  unpackMotorJob(motor_job.load(), x, torque, velocity_mode);
  // Read at the moment of writing: every stop sets it before it asks the motors, so no write
  // after a stop brings back the torque it took away.
  torque = torque && !torque_off;
  KorvaIO::VoidResponse response;
  const bool ok = servo->WriteMotorSpeed(static_cast<int>(i), torque, velocity_mode, x, response);
  {
    std::lock_guard<std::mutex> lock(motor_failure_mutex[i]);
    motor_failure[i] = ok ? std::string() : response.message;
  }
  motor_written[i] = packMotorJob(x, torque, velocity_mode);
  return ok;
}

bool ServoNode::motorsHold(uint64_t job) const {
  for (std::size_t i = 0; i < motor_lanes->size(); ++i) {
    if (!motor_lanes->idle(i) || !motor_lanes->ok(i) || motor_written[i].load() != job) return false;
  }
  return true;
}

bool ServoNode::setMotors(uint64_t job, std::chrono::milliseconds wait, std::string* failure, bool late_fails) {
  if (!motor_lanes) return true;  // no motor thread yet: nothing was driven
  motor_job = job;
  const auto tickets = motor_lanes->requestAll();
  std::array<bool, korva::OutputLanes::kMaxOutputs> late{};
  motor_lanes->wait(tickets, std::chrono::steady_clock::now() + wait, &late);
  bool ok = true;
  for (std::size_t i = 0; i < motor_lanes->size(); ++i) {
    std::string reason;
    if (late[i]) {
      if (!late_fails) continue;  // left to its thread, which sets it when the device answers
      reason = "motor " + std::to_string(i + 1) + " not set within " + std::to_string(wait.count()) + " ms";
    } else if (!motor_lanes->ok(i)) {
      std::lock_guard<std::mutex> lock(motor_failure_mutex[i]);
      reason = motor_failure[i];
    }
    if (reason.empty()) continue;
    ok = false;
    if (failure) *failure += (failure->empty() ? "" : "; ") + reason;
  }
  return ok;
}

bool ServoNode::writeMotor(float x) {
  const int velocity_mode = (mode == 3 || mode == 5) ? 1 : 0;
  if (motor_lock_hook) motor_lock_hook();
  std::lock_guard<PiMutex> lock(motor_mutex);
  if (!motor_lanes) return true;
  const uint64_t job = packMotorJob(x, !torque_off, velocity_mode);
  if (motorsHold(job)) return true;
  std::string reason;
  // A motor still writing after the wait has not failed: its thread takes the newest command.
  setMotors(job, kMotorWait, &reason, false);
  if (!reason.empty()) {
    // last_command keeps its value, so the next call writes again.
    motor_write_log.failed("Servo write FAILED: " + reason);
    return false;
  }
  last_command = x;
  motor_write_log.succeeded();
  return true;
}

void ServoNode::sendMotor(float x) {
  writeMotor(x);
  pwm_seen = true;
}

double ServoNode::pwmModeEffort() { return korva_servo::pwmEffort(last_command, velocity); }

bool ServoNode::EMSStop(std::string* failure, std::chrono::milliseconds wait) {
  std::string reason;
  const bool ok = setMotors(packMotorJob(0.0f, false, 0), wait, &reason, wait >= korva::kOutputStopBound);
  if (!ok) {
    motor_write_log.failed("Servo write FAILED: " + reason);
    if (failure) *failure = reason;
  } else {
    motor_write_log.succeeded();
  }
  last_command = 0;
  return ok;
}

// On the stop thread: the process ends right after this returns. No lock is taken, so a
// faulted thread holding one keeps no motor from its zero; no log and no stdio, whose locks
// it may hold too.
void ServoNode::signalStop(int signal) {
  torque_off = true;
  korva::SignalStop::print(std::string(korva::SignalStop::message(signal)) + "\n");
  korva::SignalStop::print("EMS Safety Stop 2\n");
  std::string reason;
  if (!setMotors(packMotorJob(0.0f, false, 0), korva::kOutputStopBound, &reason, true)) {
    korva::SignalStop::print("Servo write FAILED: " + reason + "\n");
  }
  last_command = 0;
}
