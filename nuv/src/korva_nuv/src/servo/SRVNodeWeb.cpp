// The browser: status pushes every 40 ms, drive and torque commands, mode change and restart.
#include <iostream>
#include <mutex>
#include <thread>

#include <korva/hostio.hpp>

#include "Main.pb.h"
#include "SRVNode.hpp"
#include "ServoModeEdit.hpp"
#include "ServoWebDrive.hpp"

void ServoNode::startWebServer() {
  KorvaWebBridgeConfig config;
  config.port = web_port;
  config.display_name = "Servo";
  config.connection_name = "servo";
  config.mode = KorvaWebMode::Timer;
  bridge = std::make_shared<KorvaWebBridge>(config, stop_threads);
  bridge->setStatus<DeviceServoStatus>([this] {
    DeviceServoStatus s;
    s.set_joint_position(static_cast<float>(position.load()));
    s.set_joint_velocity(static_cast<float>(velocity.load()));
    s.set_joint_effort(static_cast<float>(effort.load()));
    // joint_adc_0 to joint_adc_19 are the fields 6 to 25.
    const auto* descriptor = s.GetDescriptor();
    const auto* reflection = s.GetReflection();
    for (int i = 0; i < korva_servo::kAdcChannels; ++i) {
      reflection->SetFloat(&s, descriptor->FindFieldByNumber(6 + i), static_cast<float>(adc[static_cast<std::size_t>(i)]));
    }
    s.set_mode(static_cast<uint64_t>(mode));
    s.set_pd_mode(pd ? 1 : 0);
    s.set_torque_enable(torque_off ? 0 : 1);
    return s;
  });
  bridge->setFrameHandler([this](const char* data, std::size_t length) {
    DeviceServoCommand command;
    // A frame that does not decode is an empty command: nothing happens.
    if (KorvaWebDecode(data, length, command, "servo")) onWebCommand(command);
  });
  bridge->setDisconnectAction([this](int clients) { onWebDisconnect(clients); });
  bridge->start();
}

void ServoNode::onWebDisconnect(int clients) {
  if (clients == 0 && mode == 1) sendMotor(0.0f);
}

void ServoNode::WebGUITimerCallback() {
  if (!bridge || bridge->clientCount() < 1) {
    web_control = false;
    return;
  }
  bridge->pushStatus();
}

void ServoNode::onWebCommand(const DeviceServoCommand& command) {
  const std::string& word = command.command();
  if (word == "WEB") {
    web_control = true;
    if (overload_count == -1) return;
    const int32_t v = korva_servo::driveValue(command.command_value());
    switch (mode) {
      case 1: sendMotor(korva_servo::drivePwm(v)); break;
      case 2:
        if (position_controller) {
          goal = korva_servo::driveGoal(v, position_controller->getLimitMin(), position_controller->getLimitMax());
        }
        break;
      case 3:
      case 5:
        if (velocity_controller) {
          const float g = korva_servo::driveGoal(v, velocity_controller->getLimitMin(), velocity_controller->getLimitMax());
          goal = g;
          if (mode == 5) torque_off = (g == 0.0f);
          velocity_seen = true;
        }
        break;
      case 4:
        if (position_controller && jitter_buffer) {
          jitter_buffer->push(
              korva_servo::driveGoal(v, position_controller->getLimitMin(), position_controller->getLimitMax()));
        }
        break;
      default: break;
    }
  } else if (word == "ROS") {
    web_control = false;
  } else if (word == "TorqueOFF") {
    torque_off = true;
    sendMotor(0.0f);
  } else if (word == "TorqueON") {
    overload_count = 0;
    torque_off = false;
    sendMotor(0.0f);
  } else if (word == "setZero") {
    KorvaIO::VoidResponse result;
    bool ok;
    {
      std::lock_guard<PiMutex> lock(motor_mutex);
      ok = servo->SetMagPositionZero(result);
      // The multi-turn position stays; only the angle's reference moved.
      if (ok) previous_position = 0;
    }
    if (!ok) log_manager->ROSERROR("Servo set zero position, FAILED: " + result.message);
  } else if (word == "setMode") {
    setMode(mode, static_cast<int>(command.new_status().mode()));
  }
}

void ServoNode::setMode(int current, int requested) {
  std::cout << "set mode " << current << " to " << requested << std::endl;
  if (requested < 1 || requested > 5) return;
  try {
    korva_servo::writeLaunchMode(korva::hostio::path(servo_launch_config_file), requested);
  } catch (const std::exception& e) {
    log_manager->ROSERROR("Mode change to " + std::to_string(requested) + " failed: " + e.what());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  resetNUV();
}

void ServoNode::resetNUV() {
  try {
    exec("systemctl", {"restart", "korva-nuv-servo.service"});
  } catch (const std::exception&) {
    // The restart is best effort: the new mode applies at the next start either way.
  }
}
