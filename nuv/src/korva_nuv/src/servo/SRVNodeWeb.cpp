// The browser: the torque field of the status, drive and torque commands, mode change and restart.
#include <iostream>
#include <mutex>

#include <korva/hostio.hpp>

#include "Main.pb.h"
#include "SRVNode.hpp"
#include "ServoModeEdit.hpp"
#include "ServoWebDrive.hpp"

// Turns browser commands into motor output, goals, torque switches, zeroing and mode changes. A
// drive value goes straight to the motor in mode 1 and through webGoal in the other modes. A mode
// change is written to the launch configuration first, and only then is the restart scheduled.
void ServoNode::completeStatus(DeviceServoStatus& s) { s.set_torque_enable(torque_off ? 0 : 1); }

void ServoNode::onWebDisconnect(int clients) {
  if (clients == 0 && mode == 1) sendMotor(0.0f);
}

void ServoNode::onWebCommand(const DeviceServoCommand& command) {
  const std::string& word = command.command();
  if (word == "WEB") {
    const std::optional<int32_t> v = webDriveValue(command.command_value());
    if (!v) return;
    web_control = true;
    // A latched overload drops the drive value, though web_control is already set; TorqueON below
    // clears the latch.
    if (overload_count == -1) return;
    if (mode == 1) {
      sendMotor(korva_servo::drivePwm(*v));
    } else if (webGoal(*v) && (mode == 3 || mode == 5)) {
      if (mode == 5) wheelRule(goal);
      // Feeds the mode 5 watchdog, which would otherwise stop the wheel at its next tick.
      velocity_seen = true;
    }
  } else if (word == "ROS") {
    web_control = false;
  } else if (word == "TorqueOFF") {
    switchTorque(false);
    sendMotor(0.0f);
  } else if (word == "TorqueON") {
    // Cleared before the torque goes on: at -1 the next overload tick would set torque_off again.
    overload_count = 0;
    switchTorque(true);
    sendMotor(0.0f);
  } else if (word == "setZero") {
    zeroFromBrowser();
  } else if (word == "setMode") {
    setMode(mode, command.new_status().mode());
  }
}

void ServoNode::setMode(int current, uint64_t field) {
  std::cout << "set mode " << current << " to " << field << std::endl;
  const std::optional<int> requested = korva_servo::launchMode(field);
  if (!requested) return;
  try {
    korva_servo::writeLaunchMode(korva::hostio::path(servo_launch_config_file), *requested);
  } catch (const std::exception& e) {
    log_manager->ROSERROR("Mode change to " + std::to_string(*requested) + " failed: " + e.what());
    return;
  }
  restartSoon();
}

void ServoNode::resetNUV() {
  try {
    exec("systemctl", {"restart", "korva-nuv-servo.service"});
  } catch (const std::exception&) {
    // The restart is best effort: the new mode applies at the next start either way.
  }
}
