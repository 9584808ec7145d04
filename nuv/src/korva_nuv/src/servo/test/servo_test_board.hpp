#pragma once
// A servo board for in-process node tests: the factory configuration tree in a board root,
// the encoder on a fake I2C bus, every duty_cycle file a recorder that keeps each write (and
// can refuse them), the PWM period and the twenty ADC files.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/as5048b.hpp>
#include <korva/sim/fake_duty.hpp>
#include <korva/sim/fake_i2c.hpp>
#include <korva/sim/wait.hpp>

#include "SRVNode.hpp"

namespace servo_test {

using DutyFile = korva::sim::FakeDutyFile;

// The motors of the factory launch configuration: (chip, channel A, channel B).
constexpr int kMotors[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};

class ServoBoard : public ::testing::Test {
 protected:
  static constexpr const char* kCurrent = "/opt/korva/config/current/";
  static constexpr const char* kLaunch = "/opt/korva/config/current/servo/launch_config_servo.yaml";

  void SetUp() override {
    std::filesystem::copy(KORVA_CONFIG_TREE, board.dir(), std::filesystem::copy_options::recursive);
    board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nservo\n");
    board.write("/proc/cpuinfo", "Serial\t\t: 00000000c0ffee42\n");
    board.mkdir("/opt/korva/log");
    board.write("/sys/class/pwm/pwmchip0/pwm0/period", "20000\n");
    for (int i = 0; i < korva_servo::kAdcChannels; ++i) board.write(korva_servo::adcPath(i), "0\n");
    for (const auto& m : kMotors) {
      for (int ch : {m[1], m[2]}) {
        const std::string p = dutyPath(m[0], ch);
        duty[p] = std::make_shared<DutyFile>();
        korva::hostio::fake::add_device(p, duty[p]);
      }
    }
    bus = korva::sim::FakeI2CBus::install("/dev/i2c-0");
    bus->attach(0x40, encoder);
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    destroy();
    korva::hostio::fake::clear();
    setenv("PATH", old_path_.c_str(), 1);
  }

  static std::string dutyPath(int chip, int channel) {
    return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
  }

  // Replaces node.mode (and optionally more) in the launch configuration.
  void setMode(int mode) {
    std::string text = board.read(kLaunch);
    const auto at = text.find("mode: ");
    text.replace(at, text.find('\n', at) - at, "mode: " + std::to_string(mode));
    board.write(kLaunch, text);
  }

  // Constructs the node and stops its control threads, so a test steps the loop itself.
  ServoNode& make(bool stop_loops = true) {
    node = std::make_unique<ServoNode>(kCurrent, "nuv_srv");
    if (stop_loops) node->stopControlThreads();
    takeAll();
    return *node;
  }

  void destroy() {
    node.reset();
    spdlog::drop("korva_logger");
  }

  // Encoder counts that read as the angle rad (clockwise counting, zero 0).
  static uint16_t countsFor(double rad) {
    const long c = std::lround(rad / ServoNode::kTwoPi * 16384.0);
    return static_cast<uint16_t>((16383 - c) & 0x3FFF);
  }
  static double angleOf(uint16_t counts) { return (16383.0 - counts) / 16384.0 * ServoNode::kTwoPi; }

  // Until every motor's thread has done the writes asked of it: a drive write or a stop waits
  // only a moment for them and leaves a late one to its thread, which a busy machine may start
  // late. A failing write counts as done.
  void settle() {
    if (!node || !node->motor_lanes) return;
    auto& lanes = *node->motor_lanes;
    korva::sim::waitUntil(
        [&] {
          for (std::size_t i = 0; i < lanes.size(); ++i)
            if (!lanes.idle(i)) return false;
          return true;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1));
  }
  // Writes to motor 0's channels A and B since the last call.
  std::pair<std::vector<std::string>, std::vector<std::string>> motor0() {
    settle();
    return {duty[dutyPath(0, 2)]->take(), duty[dutyPath(0, 3)]->take()};
  }
  void takeAll() {
    settle();
    for (auto& d : duty) d.second->take();
  }
  // Number of motor commands written since the last call (writes to motor 0's channel A).
  std::size_t commands() {
    settle();
    const auto n = duty[dutyPath(0, 2)]->take().size();
    takeAll();
    return n;
  }
  std::string log() { return board.read("/opt/korva/log/nuv_srv.txt"); }

  korva::sim::BoardRoot board;
  std::map<std::string, std::shared_ptr<DutyFile>> duty;
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::AS5048BChip> encoder = std::make_shared<korva::sim::AS5048BChip>();
  std::unique_ptr<ServoNode> node;

 private:
  std::string old_path_;
};

}  // namespace servo_test
