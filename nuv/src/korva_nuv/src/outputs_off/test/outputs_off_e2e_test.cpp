// The motor programs killed outright (SIGKILL: no handler runs) leave their outputs driven;
// the stop command of their unit, run as the unit runs it, sets them to 0, quietly and at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/trigger_call.hpp>
#include <korva/sim/wait.hpp>
#include <std_msgs/msg/float32.hpp>

#include "k8_test_board.hpp"

using namespace std::chrono_literals;
using korva::sim::Program;
using korva::sim::waitUntil;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

// The ExecStopPost command of the board type's built unit, with the programs where this build
// has them.
std::vector<std::string> unitStopCommand(const std::string& type) {
  std::ifstream unit(std::string(KORVA_UNITS_DIR) + "/korva-nuv-" + type + ".service");
  std::string line, command;
  while (std::getline(unit, line)) {
    if (line.rfind("ExecStopPost=", 0) == 0) command = line.substr(13);
  }
  if (command.empty()) return {};
  if (command[0] == '-') command.erase(0, 1);  // its failure does not fail the unit
  const std::string installed = "/opt/korva/bin/";
  if (command.rfind(installed, 0) == 0) command = std::string(KORVA_BIN_DIR) + "/" + command.substr(installed.size());
  std::vector<std::string> words;
  std::string word;
  for (char c : command + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Kills the program outright, checks that its outputs are still driven, then runs the unit's
// stop command on the board (through the simulator, as the program reached its devices) and
// checks that it was quiet and successful and set every output to 0.
template <class Driven, class Zero>
void killThenStop(Program& program, const std::string& type, Driven driven, Zero zero) {
  ASSERT_TRUE(waitUntil(driven, 10s)) << "outputs never driven: " << program.output();
  program.signal(SIGKILL);
  ASSERT_NE(program.wait(5s), -1);
  ASSERT_TRUE(driven()) << "outputs stopped without the unit's stop command";
  const std::vector<std::string> command = unitStopCommand(type);
  ASSERT_FALSE(command.empty()) << "the unit of " << type << " has no stop command";
  const auto t0 = std::chrono::steady_clock::now();
  Program stop(korva::sim::boardCommand(command));
  const int status = stop.wait(10s);
  ASSERT_NE(status, -1) << "the stop command did not end: " << stop.output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(korva::sim::exitCode(status), 0) << stop.output();
  EXPECT_EQ(stop.output(), "");
  EXPECT_TRUE(waitUntil(zero, 2s));
}

std::string duty(int chip, int channel) {
  return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
}

const int kServoMotors[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
const int kJfzOutputs[8][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {4, 0}, {4, 1}, {4, 2}, {4, 3}};

std::vector<std::string> servoDuties() {
  std::vector<std::string> d;
  for (const auto& m : kServoMotors) {
    d.push_back(duty(m[0], m[1]));
    d.push_back(duty(m[0], m[2]));
  }
  return d;
}

std::vector<std::string> jfzDuties() {
  std::vector<std::string> d;
  for (const auto& o : kJfzOutputs) d.push_back(duty(o[0], o[1]));
  return d;
}

// The unit's stop command run once on the board as it stands: its status and output, and how
// long it took.
struct StopRun {
  int code = -1;
  std::string output;
  std::chrono::steady_clock::duration took{};
};
StopRun runStop(const std::string& type) {
  const std::vector<std::string> command = unitStopCommand(type);
  EXPECT_FALSE(command.empty()) << "the unit of " << type << " has no stop command";
  const auto t0 = std::chrono::steady_clock::now();
  Program stop(korva::sim::boardCommand(command));
  const int status = stop.wait(20s);
  EXPECT_NE(status, -1) << "the stop command did not end: " << stop.output();
  return {korva::sim::exitCode(status), stop.output(), std::chrono::steady_clock::now() - t0};
}

// Slow devices after a kill: first one output (or the bus) too slow for the deadline, the
// others merely slow; the stop names what it could not set by then, ends with status 1 at its
// deadline and sets the rest. Then all merely slow: every output is set, quietly.
struct SlowCase {
  std::string faults_at_deadline;
  std::vector<std::string> unset;  // the outputs named at the deadline
  std::string faults_slow;
  std::string device = "the device";  // what did not answer, as the deadline's lines name it
};
template <class Zero, class Unset>
void stopOnSlowDevices(korva::sim::BoardRoot& board, const std::string& type, const SlowCase& c, Zero zero,
                       Unset isUnset) {
  board.write("/sim/faults", c.faults_at_deadline);
  const StopRun late = runStop(type);
  EXPECT_EQ(late.code, 1) << late.output;
  EXPECT_LT(late.took, 8s) << late.output;
  for (const auto& name : c.unset) {
    EXPECT_NE(late.output.find("korva_nuv_outputs_off: " + name + " not set to 0 within 5 s: " + c.device +
                               " did not answer\n"),
              std::string::npos)
        << late.output;
    EXPECT_TRUE(isUnset(name)) << name << "\n" << late.output;
  }
  EXPECT_EQ(korva::sim::occurrences(late.output, "korva_nuv_outputs_off: "), c.unset.size()) << late.output;

  board.write("/sim/faults", c.faults_slow);
  const StopRun slow = runStop(type);
  EXPECT_EQ(slow.code, 0) << slow.output;
  EXPECT_EQ(slow.output, "");
  EXPECT_LT(slow.took, 8s);
  EXPECT_TRUE(waitUntil(zero, 2s));
  std::cout << type << ": ended at its deadline after " << late.took / 1ms << " ms, every output set after "
            << slow.took / 1ms << " ms" << std::endl;
}

}  // namespace

TEST(OutputsOffAfterKill, Servo) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "servo", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  // A slow joint: a goal far off keeps the motors at full drive for seconds.
  board.write("/sim/board.yaml",
              "devices:\n"
              "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
              "  - kind: servo_plant\n    angle: 0.5\n    speed: 0.1\n");
  korva::sim::ListenerNode listener{"outputs_off_servo"};
  auto goal = listener->create_publisher<std_msgs::msg::Float32>("/korva/servo/id001/goal/position", 10);
  Program program(korva::sim::boardCommand({KORVA_SERVO_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV Servo Ready.", 15s)) << program.output();
  ASSERT_TRUE(korva::sim::trigger(listener, "/korva/servo/id001/setTorqueEnable").first);
  const int motors[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
  auto total = [&] {
    long sum = 0;
    for (const auto& m : motors) {
      for (int side = 1; side <= 2; ++side) sum += std::labs(std::stol("0" + board.read(duty(m[0], m[side]))));
    }
    return sum;
  };
  std_msgs::msg::Float32 g;
  g.data = 2.0f;
  killThenStop(
      program, "servo",
      [&] {
        goal->publish(g);
        return total() > 0;
      },
      [&] { return total() == 0; });
}

TEST(OutputsOffAfterKill, Servo2) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "servo2", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  for (int i = 0; i < 20; ++i) {
    board.write("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(i) + "_raw", i == 0 ? "49267\n" : "0\n");
  }
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/gim.sock\n");
  Program drive({KORVA_GIM_DRIVE, "--root", board.dir()});
  ASSERT_TRUE(drive.waitFor("listening", 5s)) << drive.output();
  korva::sim::ListenerNode listener{"outputs_off_servo2"};
  Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Motor init done!", 20s)) << program.output();
  ASSERT_TRUE(korva::sim::trigger(listener, "/korva/servo2/id001/setTorqueEnable").first);
  // The drive runs from its last START until it is sent a STOP.
  auto running = [&] {
    const std::string out = drive.output();
    const size_t start = out.rfind("rx 1: 91"), stop = out.rfind("rx 1: 92");
    return start != std::string::npos && (stop == std::string::npos || stop < start);
  };
  killThenStop(program, "servo2", running, [&] { return !running(); });
}

TEST(OutputsOffAfterKill, Jfz) {
  ASSERT_EQ(korva::sim::busyPort(5580), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "jfz", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  const int outputs[8][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {4, 0}, {4, 1}, {4, 2}, {4, 3}};
  for (const auto& o : outputs) {
    const std::string d = duty(o[0], o[1]);
    board.write(d.substr(0, d.rfind('/')) + "/period", "20000000\n");
    board.write(d, "0\n");
  }
  board.write("/sim/board.yaml", "devices: []\n");
  // 100 input samples a second instead of the factory 10000.
  const std::string params = "/opt/korva/config/current/jfz/launch_param_jfz.yaml";
  std::string text = board.read(params);
  const std::string factory = "  value: 10000\n";
  ASSERT_NE(text.find(factory), std::string::npos) << text;
  text.replace(text.find(factory), factory.size(), "  value: 100\n");
  board.write(params, text);
  korva::sim::ListenerNode listener{"outputs_off_jfz"};
  std::vector<rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr> pwm;
  for (int i = 0; i < 8; ++i) {
    pwm.push_back(listener->create_publisher<std_msgs::msg::Float32>("/korva/jfz/id001/pwm" + std::to_string(i), 10));
  }
  Program program(korva::sim::boardCommand({KORVA_JFZ_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV JFZ ADC and PWM Ready.", 15s)) << program.output();
  auto every = [&](const std::string& value) {
    for (const auto& o : outputs) {
      if (board.read(duty(o[0], o[1])) != value) return false;
    }
    return true;
  };
  // One message each, once matched: a duty file is truncated before each write, and a kill
  // between the two would leave it empty.
  std_msgs::msg::Float32 half;
  half.data = 0.5f;
  bool sent = false;
  killThenStop(
      program, "jfz",
      [&] {
        if (!sent && std::all_of(pwm.begin(), pwm.end(), [](auto& p) { return p->get_subscription_count() > 0; })) {
          for (auto& p : pwm) p->publish(half);
          sent = true;
        }
        return every("10000000");
      },
      [&] { return every("0"); });
}

TEST(OutputsOffAfterKill, K8) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "outputs_off_k8"));
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  killThenStop(
      program, "k8",
      [&] {
        k8.publishAll(2.5f);
        return k8.allAt("2.5");
      },
      [&] { return k8.allAt("0"); });
}

TEST(OutputsOffSlowDevices, Servo) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "servo", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.write("/sim/board.yaml",
              "devices:\n"
              "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
              "  - kind: servo_plant\n    angle: 0.5\n    speed: 0.1\n");
  korva::sim::ListenerNode listener{"outputs_off_slow_servo"};
  auto pwm = listener->create_publisher<std_msgs::msg::Float32>("/korva/servo/id001/pwm", 10);
  std::string launch = board.read("/opt/korva/config/current/servo/launch_config_servo.yaml");
  launch.replace(launch.find("  mode: "), 9, "  mode: 1");
  board.write("/opt/korva/config/current/servo/launch_config_servo.yaml", launch);
  Program program(korva::sim::boardCommand({KORVA_SERVO_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV Servo Ready.", 15s)) << program.output();
  ASSERT_TRUE(korva::sim::trigger(listener, "/korva/servo/id001/setTorqueEnable").first);
  // Forward on every motor: channel A of each driven.
  std_msgs::msg::Float32 p;
  p.data = 0.5f;
  auto driven = [&](const std::string& d) { return std::stol("0" + board.read(d)) > 0; };
  ASSERT_TRUE(waitUntil(
      [&] {
        pwm->publish(p);
        for (const auto& m : kServoMotors) {
          if (!driven(duty(m[0], m[1]))) return false;
        }
        return true;
      },
      10s, 100ms));
  program.signal(SIGKILL);
  ASSERT_NE(program.wait(5s), -1);

  SlowCase c;
  for (const auto& d : servoDuties()) {
    c.faults_at_deadline += d + (d == duty(0, 2) ? " slow 8000\n" : " slow 1000\n");
    c.faults_slow += d + " slow 1000\n";
  }
  c.unset = {duty(0, 2)};
  stopOnSlowDevices(
      board, "servo", c,
      [&] {
        for (const auto& d : servoDuties()) {
          if (board.read(d) != "0") return false;
        }
        return true;
      },
      driven);
}

TEST(OutputsOffSlowDevices, Jfz) {
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "jfz", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.write("/sim/board.yaml", "devices: []\n");
  // As a killed program leaves them.
  for (const auto& d : jfzDuties()) board.write(d, "10000000");
  SlowCase c;
  for (const auto& d : jfzDuties()) {
    c.faults_at_deadline += d + (d == duty(4, 1) ? " slow 8000\n" : " slow 1000\n");
    c.faults_slow += d + " slow 1000\n";
  }
  c.unset = {duty(4, 1)};
  stopOnSlowDevices(
      board, "jfz", c,
      [&] {
        for (const auto& d : jfzDuties()) {
          if (board.read(d) != "0") return false;
        }
        return true;
      },
      // The stop truncates before it writes: an output it did not set holds anything but "0".
      [&](const std::string& d) { return board.read(d) != "0"; });
}

TEST(OutputsOffSlowDevices, K8) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "outputs_off_slow_k8"));
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  ASSERT_TRUE(waitUntil(
      [&] {
        k8.publishAll(2.5f);
        return k8.allAt("2.5");
      },
      10s));
  program.signal(SIGKILL);
  ASSERT_NE(program.wait(5s), -1);
  // One bus for all four: too slow for every motor, then slow.
  const SlowCase c{"can0 slow 8000\n", {"motor 1", "motor 2", "motor 3", "motor 4"}, "can0 slow 500\n", "can0"};
  stopOnSlowDevices(
      k8.board, "k8", c, [&] { return k8.allAt("0"); }, [&](const std::string&) { return k8.allAt("2.5"); });
}

// A board root of plain files (no simulator behind the duty files): the program's writes leave
// longer texts than "0" there, and the stop must leave "0", as the jfz stop does.
TEST(OutputsOffPlainFiles, ServoZeroReplacesTheWholeText) {
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "servo", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.write("/sim/board.yaml", "devices: []\n");
  for (const auto& d : servoDuties()) board.write(d, "0500000");
  const StopRun run = runStop("servo");
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output, "");
  for (const auto& d : servoDuties()) EXPECT_EQ(board.read(d), "0") << d;
}

// Without a bus to reach (the interface failing, or not there) the stop names each motor, or the
// drive, with the interface and the reason, once each, and ends with status 1.
TEST(OutputsOffWithoutCan, NamesEachOutputAndTheReason) {
  const struct {
    std::string type;
    std::vector<std::string> outputs;
  } boards[] = {
      {"k8", {"motor 1", "motor 2", "motor 3", "motor 4"}},
      {"servo2", {"the drive"}},
  };
  const struct {
    std::string board_yaml, faults, failure;
  } buses[] = {
      {"devices:\n  - kind: can\n", "can0 fail\n", "Error opening CAN socket: Input/output error"},
      {"devices:\n  - kind: can\n    interface: \"\"\n", "", "Error binding CAN socket: No such device"},
  };
  for (const auto& b : boards) {
    for (const auto& bus : buses) {
      SCOPED_TRACE(b.type + ", " + bus.failure);
      korva::sim::BoardRoot board;
      korva::sim::layDeviceBoard(board, b.type, KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
      board.write("/sim/board.yaml", bus.board_yaml);
      board.write("/sim/faults", bus.faults);
      const StopRun run = runStop(b.type);
      EXPECT_EQ(run.code, 1) << run.output;
      std::string expected;
      for (const auto& name : b.outputs) {
        expected += "korva_nuv_outputs_off: Failed to stop " + name + " on can0: " + bus.failure + "\n";
      }
      EXPECT_EQ(run.output, expected);
    }
  }
}
