// Joint state and analogue telemetry, and the browser: status pushes, commands, mode change.
#include <iostream>
#include <thread>

#include <korva/hostio.hpp>

#include "Main.pb.h"
#include "SRV2Node.hpp"
#include "ServoModeEdit.hpp"
#include "ServoWebDrive.hpp"

void Servo2Node::ROSPublishTimerCallback() {
  if ((mode == 2 || mode == 4) && position_controller) effort = position_controller->getError();
  if ((mode == 3 || mode == 5) && velocity_controller) effort = velocity_controller->getError();

  joint_state.header.stamp = rclcpp::Clock(RCL_SYSTEM_TIME).now();
  joint_state.name.assign(1, name_space);
  if (mode >= 2 && mode <= 4) {
    float p = static_cast<float>(position.load());
    if (static_cast<double>(p) > kPi) p = static_cast<float>(p - kTwoPi);
    joint_state.position.assign(1, p);
  } else if (mode == 5) {
    joint_state.position.assign(1, multi_turn_position.load());
  }
  joint_state.velocity.assign(1, velocity.load());
  joint_state.effort.assign(1, effort.load());
  joint_state_publisher->publish(joint_state);

  current_publisher->publish(korva_servo::currentArray(analog));
  voltage_publisher->publish(korva_servo::voltageArray(analog));
  control_loop_publisher->publish(korva_servo::controlLoopArray(loops_per_second));
  bemf_publisher->publish(korva_servo::bemfArray(analog));
}

void Servo2Node::readAllADC() {
  adc_smoother.setDenominators(adc_denominator1, adc_denominator2);
  korva_servo::readAllChannels(adc_smoother);
  adc = adc_smoother.values();
}

void Servo2Node::HWADCTimerCallback() {
  readAllADC();
  analog.update(adc, lpf_current_gain);
  voltage_system = analog.voltage_system;
}

void Servo2Node::startWebServer() {
  KorvaWebBridgeConfig config;
  config.port = web_port;
  config.display_name = "Servo 2";
  config.connection_name = "servo2";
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
    s.set_fault_code(static_cast<uint64_t>(fault_code.load()));
    s.set_pd_mode(pd ? 1 : 0);
    s.set_torque_enable(torque_mode != kTorqueOff ? 1 : 0);
    return s;
  });
  bridge->setFrameHandler([this](const char* data, std::size_t length) {
    DeviceServoCommand command;
    if (KorvaWebDecode(data, length, command, "servo2")) onWebCommand(command);
  });
  bridge->start();
}

void Servo2Node::WebGUITimerCallback() {
  if (!bridge || bridge->clientCount() < 1) {
    web_control = false;
    return;
  }
  bridge->pushStatus();
}

void Servo2Node::onWebCommand(const DeviceServoCommand& command) {
  const std::string& word = command.command();
  if (word == "WEB") {
    web_control = true;
    const int32_t v = korva_servo::driveValue(command.command_value());
    switch (mode) {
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
          if (mode == 5) torque_mode = g != 0.0f ? kTorqueOn : kTorqueOff;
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
    torque_mode = kTorqueOff;
  } else if (word == "TorqueON") {
    torque_mode = kTorqueOn;
  } else if (word == "setMode") {
    setMode(mode, static_cast<int>(command.new_status().mode()));
  }
}

void Servo2Node::setMode(int current, int requested) {
  std::cout << "set mode " << current << " to " << requested << std::endl;
  if (requested < 1 || requested > 5) return;
  try {
    const std::string file = korva::hostio::path(servo_launch_config_file);
    // Only where the file holds the running mode: a launch mode of 1 runs as 2 and stays 1.
    const YAML::Node launch = YAML::LoadFile(file);
    if (launch["node"]["mode"].as<int>() == current) korva_servo::writeLaunchMode(file, requested);
  } catch (const std::exception& e) {
    log_manager->ROSERROR("Mode change to " + std::to_string(requested) + " failed: " + e.what());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  resetNUV();
}

void Servo2Node::resetNUV() {
  try {
    exec("systemctl", {"restart", "korva-nuv-servo2.service"});
  } catch (const std::exception&) {
    // Best effort: the new mode applies at the next start either way.
  }
}
