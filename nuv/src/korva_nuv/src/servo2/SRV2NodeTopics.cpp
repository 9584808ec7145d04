// The supply reading, and the browser: status fields, commands, mode change.
#include <iostream>

#include <korva/hostio.hpp>

#include "Main.pb.h"
#include "SRV2Node.hpp"
#include "ServoModeEdit.hpp"
#include "ServoWebDrive.hpp"

void Servo2Node::HWADCTimerCallback() {
  ServoNodeBase::HWADCTimerCallback();
  voltage_system = analog.voltage_system;
}

void Servo2Node::completeStatus(DeviceServoStatus& s) {
  s.set_fault_code(static_cast<uint64_t>(fault_code.load()));
  s.set_torque_enable(torque_mode != kTorqueOff ? 1 : 0);
}

void Servo2Node::onWebCommand(const DeviceServoCommand& command) {
  const std::string& word = command.command();
  if (word == "WEB") {
    const std::optional<int32_t> v = webDriveValue(command.command_value());
    if (!v) return;
    web_control = true;
    // A wheel is released whenever its goal is zero.
    if (webGoal(*v) && mode == 5) wheelGoal(goal);
  } else if (word == "ROS") {
    web_control = false;
  } else if (word == "TorqueOFF") {
    chooseTorque(kTorqueOff);
  } else if (word == "TorqueON") {
    chooseTorque(kTorqueOn);
  } else if (word == "setMode") {
    setMode(mode, command.new_status().mode());
  }
}

void Servo2Node::setMode(int current, uint64_t field) {
  std::cout << "set mode " << current << " to " << field << std::endl;
  const std::optional<int> requested = korva_servo::launchMode(field);
  if (!requested) return;
  try {
    const std::string file = korva::hostio::path(servo_launch_config_file);
    // Only where the file holds the running mode: a launch mode of 1 runs as 2 and stays 1.
    const YAML::Node launch = KorvaCommon::loadYamlFile(file);
    if (launch["node"]["mode"].as<int>() == current) korva_servo::writeLaunchMode(file, *requested);
  } catch (const std::exception& e) {
    log_manager->ROSERROR("Mode change to " + std::to_string(*requested) + " failed: " + e.what());
  }
  restartSoon();
}

void Servo2Node::resetNUV() {
  try {
    exec("systemctl", {"restart", "korva-nuv-servo2.service"});
  } catch (const std::exception&) {
    // Best effort: the new mode applies at the next start either way.
  }
}
