// The outputs of a motor board to 0 once its program has ended, however it ended: the units of
// the motor programs run this after the program (ExecStopPost), because a program killed
// outright, or one that dies before its handler runs, leaves its outputs as they were.
//   korva_nuv_outputs_off servo | servo2 | jfz | k8
// The outputs are set through the code the programs drive them with. Nothing is printed when
// every output was set; otherwise one line per output on standard error, and the status is 1.
// The command ends within a few seconds, whatever the devices do.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <korva/hostio.hpp>

#include "ACT/devices/Servo/PWMMotor.hpp"
#include "ACT/devices/Servo/Servo.hpp"
#include "JFZOutputs.hpp"
#include "K8Bus.hpp"
#include "SRV2NodeGIM.hpp"

namespace {

constexpr unsigned kGiveUpSeconds = 5;

bool g_ok = true;

void failed(const std::string& line) {
  std::fprintf(stderr, "korva_nuv_outputs_off: %s\n", line.c_str());
  g_ok = false;
}

// Every motor the servo's launch configuration names (either supply's section), or the board's
// own channels when the file cannot be read: duty 0 on both inputs of each bridge.
void servoOff() {
  using Channels = std::tuple<int, int, int>;
  std::set<Channels> motors;
  try {
    const YAML::Node launch =
        YAML::LoadFile(korva::hostio::path("/opt/korva/config/current/servo/launch_config_servo.yaml"));
    for (const char* section : {"servo_12v", "servo_5v"}) {
      for (const YAML::Node& m : launch[section]["motors"]) {
        motors.emplace(m["pwm_chip_id"].as<int>(), m["pwm_a_id"].as<int>(), m["pwm_b_id"].as<int>());
      }
    }
  } catch (const std::exception&) {
    motors.clear();
  }
  if (motors.empty()) {
    for (const auto& m : KorvaIO::ACT::Servo_Config::Default().motors) motors.emplace(m.pwm_chip_id, m.pwm_a_id, m.pwm_b_id);
  }
  for (const auto& [chip, a, b] : motors) {
    try {
      KorvaIO::ACT::PWMMotor motor(chip, a, b, 1, {});
      try {
        motor.WriteMotorSpeed(false, 0, 0.0f, true);
      } catch (...) {
        motor.Close();
        throw;
      }
      motor.Close();
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
}

// STOP to the GIM drive.
void servo2Off() {
  std::ostringstream lines;  // the drive's status lines: not wanted here
  korva::servo2::GimDrive drive([](const std::string& e) { failed(e); }, &lines, [](std::chrono::milliseconds) {});
  if (!drive.gmInitCan()) {
    std::string line = lines.str();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    failed(line.substr(line.rfind('\n') + 1));
    return;
  }
  drive.gmStopMotor();
}

void k8Off() {
  std::string error;
  const int fd = korva_k8::openBus(error);
  if (fd < 0) {
    failed(error);
    return;
  }
  const unsigned refused = korva_k8::zeroSpeeds(fd);
  korva::hostio::close(fd);
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    if (refused & (1u << i)) failed("Failed to stop motor " + std::to_string(i + 1));
  }
}

void jfzOff() {
  for (const auto& [leaf, duty] : korva_jfz::kPwmOutputs) {
    (void)leaf;
    const int fd = korva_jfz::openDutyForStop(duty);
    if (!korva_jfz::writeZeroDuty(fd)) failed(std::string("Failed to set ") + duty + " to 0");
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string board = argc == 2 ? argv[1] : "";
  // A device that never answers must not hold up the unit's stop for long.
  ::alarm(kGiveUpSeconds);
  if (board == "servo") servoOff();
  else if (board == "servo2") servo2Off();
  else if (board == "jfz") jfzOff();
  else if (board == "k8") k8Off();
  else {
    std::fprintf(stderr, "usage: korva_nuv_outputs_off servo | servo2 | jfz | k8\n");
    return 2;
  }
  return g_ok ? 0 : 1;
}
