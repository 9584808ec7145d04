// The torque and zero services.
#include <mutex>

#include "SRVNode.hpp"

void ServoNode::doTorqueEnable(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  guardedService(service_busy, response, [&] {
    log_manager->ROSINFO("Received request to enable torque");
    // The next overload tick would turn the torque off again: say so instead.
    if (overload_count == -1) {
      response->success = false;
      response->message = "Servo overload latched, torque stays OFF until TorqueON from the browser";
      return;
    }
    switchTorque(true);
    sendMotor(0.0f);
    response->success = true;
    response->message = "Servo set torque ON, Done";
  });
}

void ServoNode::doTorqueDisable(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  guardedService(service_busy, response, [&] {
    switchTorque(false);
    std::string failure;
    const bool stopped = EMSStop(&failure);
    log_manager->ROSINFO("Received request to disable torque");
    if (!stopped) {
      response->success = false;
      response->message = "Servo set torque OFF, FAILED: " + failure;
      return;
    }
    response->success = true;
    response->message = "Servo set torque OFF, Done";
  });
}

namespace {
// How long a zero setting waits for a read under way; a read that never ends fails the zero.
constexpr int kZeroWaitMs = 5000;
}  // namespace

bool ServoNode::setZero(bool reset_multi_turn, std::string* failure) {
  std::unique_lock<PiMutex> lock(encoder_mutex, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(kZeroWaitMs))) {
    *failure = "the encoder is busy with a read that took longer than " + std::to_string(kZeroWaitMs) + " ms";
    return false;
  }
  KorvaIO::VoidResponse result;
  if (!servo->SetMagPositionZero(result)) {
    *failure = result.message;
    return false;
  }
  if (reset_multi_turn) multi_turn_position = 0;
  // The angle now counts from here: the next pass must not see the old angle as motion.
  previous_position = 0;
  // Every goal and the hold point were of the old frame: the joint holds afresh where it is.
  ++zero_count;
  goal_hold.restart();
  return true;
}

void ServoNode::doZero(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  // Its own guard: a zero under way (seconds on a slow bus) must not refuse a torque switch.
  guardedService(zero_busy, response, [&] {
    response->success = false;
    response->message = "";
    log_manager->ROSINFO("Received request to zero motor's current position...");
    std::string failure;
    if (!setZero(true, &failure)) {
      response->message = "Servo set zero position, FAILED: " + failure;
      log_manager->ROSERROR(response->message);
      return;
    }
    response->success = true;
    response->message = "Servo set zero position, Done";
    log_manager->ROSINFO(response->message);
  });
}

void ServoNode::zeroFromBrowser() {
  bool idle = false;
  if (!zero_busy.compare_exchange_strong(idle, true)) {
    log_manager->ROSERROR("Servo set zero position, FAILED: Servo is busy");
    return;
  }
  // The one before has cleared zero_busy: it is ending, if not gone.
  joinZeroThread();
  try {
    zero_thread = std::thread([this] {
      std::string failure;
      // The multi-turn position stays; only the angle's reference moved.
      if (!setZero(false, &failure)) log_manager->ROSERROR("Servo set zero position, FAILED: " + failure);
      zero_busy = false;
    });
  } catch (const std::exception& e) {
    zero_busy = false;
    log_manager->ROSERROR(std::string("Servo set zero position, FAILED: ") + e.what());
  }
}

void ServoNode::joinZeroThread() {
  if (zero_thread.joinable()) zero_thread.join();
}
