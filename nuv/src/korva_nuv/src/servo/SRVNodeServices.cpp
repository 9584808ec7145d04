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
    torque_off = false;
    sendMotor(0.0f);
    response->success = true;
    response->message = "Servo set torque ON, Done";
  });
}

void ServoNode::doTorqueDisable(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  guardedService(service_busy, response, [&] {
    torque_off = true;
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

void ServoNode::doZero(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  guardedService(service_busy, response, [&] {
    response->success = false;
    response->message = "";
    log_manager->ROSINFO("Received request to zero motor's current position...");
    KorvaIO::VoidResponse result;
    bool ok;
    {
      std::lock_guard<PiMutex> lock(motor_mutex);
      ok = servo->SetMagPositionZero(result);
      if (ok) {
        multi_turn_position = 0;
        // The angle now counts from here: the next pass must not see the old angle as motion.
        previous_position = 0;
      }
    }
    if (!ok) {
      response->message = "Servo set zero position, FAILED: " + result.message;
      log_manager->ROSERROR(response->message);
      return;
    }
    response->success = true;
    response->message = "Servo set zero position, Done";
    log_manager->ROSINFO(response->message);
  });
}
