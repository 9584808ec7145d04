// The real program on the simulated board while its devices fail and recover (the board
// simulator's faults file): the encoder stops answering, then a motor's duty file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/trigger_call.hpp>
#include <korva/sim/wait.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>

using namespace std::chrono_literals;
using korva::sim::waitUntil;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kPrefix = "/korva/servo/id001";

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

std::string duty(int chip, int channel) {
  return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
}
const int kMotors[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};

// A slow joint (0.3 rad/s at full drive) at 0.5 rad, the torque on.
struct SlowJoint {
  korva::sim::BoardRoot board;
  korva::sim::ListenerNode listener{"servo_faults_listener"};
  std::unique_ptr<korva::sim::TopicListener<sensor_msgs::msg::JointState>> states;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr goal;
  std::unique_ptr<korva::sim::Program> program;
  long period = 0;

  void start() {
    korva::sim::layDeviceBoard(board, "servo", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
    board.write("/sim/board.yaml",
                "devices:\n"
                "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
                "  - kind: servo_plant\n    angle: 0.5\n    speed: 0.3\n");
    states = std::make_unique<korva::sim::TopicListener<sensor_msgs::msg::JointState>>(listener, kPrefix + "/joint/state",
                                                                                       rclcpp::QoS(10));
    goal = listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/position", 10);
    program = std::make_unique<korva::sim::Program>(korva::sim::boardCommand({KORVA_SERVO_PROGRAM}));
    ASSERT_TRUE(program->waitFor("NUV Servo Ready.", 15s)) << program->output();
    ASSERT_TRUE(korva::sim::trigger(listener, kPrefix + "/setTorqueEnable").first);
    period = std::stol(board.read("/sys/class/pwm/pwmchip0/pwm0/period"));
  }
  // Motor m's drive: channel A minus channel B.
  long drive(int m) {
    return std::stol(board.read(duty(kMotors[m][0], kMotors[m][1]))) -
           std::stol(board.read(duty(kMotors[m][0], kMotors[m][2])));
  }
  double position() {
    const auto s = states->last();
    return s && !s->position.empty() ? s->position[0] : std::nan("");
  }
  // Sends a goal 1.5 rad from the joint, the way round that motor m does not drive now, until m
  // drives at least half way that way.
  bool reverse(int m) {
    // The goal is taken from where the joint is: its first state may still be on its way.
    if (!waitUntil([&] { return !std::isnan(position()); }, 10s)) return false;
    const bool up = drive(m) <= 0;
    std_msgs::msg::Float32 g;
    g.data = static_cast<float>(std::clamp(position() + (up ? 1.5 : -1.5), -3.1, 3.1));
    return waitUntil(
        [&] {
          goal->publish(g);
          return up ? drive(m) > period / 2 : drive(m) < -period / 2;
        },
        10s, 100ms);
  }
};

}  // namespace

TEST(ServoFaults, EncoderAndMotorFailuresAreReportedAndRecovered) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "servo", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.write("/sim/board.yaml",
              "devices:\n"
              "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
              "  - kind: servo_plant\n    angle: 0.5\n");

  korva::sim::ListenerNode listener{"servo_faults_listener"};
  korva::sim::TopicListener<sensor_msgs::msg::JointState> states{listener, kPrefix + "/joint/state", rclcpp::QoS(10)};
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/position", 10);
  auto position = [&] {
    const auto s = states.last();
    return s && !s->position.empty() ? s->position[0] : std::nan("");
  };

  korva::sim::Program program(korva::sim::boardCommand({KORVA_SERVO_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV Servo Ready.", 15s)) << program.output();
  ASSERT_TRUE(waitUntil([&] { return std::fabs(position() - 0.5) < 0.05; }, 5s)) << program.output();
  ASSERT_TRUE(korva::sim::trigger(listener, kPrefix + "/setTorqueEnable").first);

  // The encoder fails: every loop pass reports it, and the zero service answers the failure.
  board.write("/sim/faults", "/dev/i2c-0 fail\n");
  EXPECT_TRUE(program.waitFor("Magnet angle read failed: ", 5s)) << program.output();
  const auto zero_failed = korva::sim::trigger(listener, kPrefix + "/setZero");
  EXPECT_FALSE(zero_failed.first);
  EXPECT_TRUE(startsWith(zero_failed.second, "Servo set zero position, FAILED: ")) << zero_failed.second;

  // Mended: the loop reads and drives again, and the zero is taken.
  board.write("/sim/faults", "");
  std_msgs::msg::Float32 g;
  g.data = 1.2f;
  EXPECT_TRUE(waitUntil(
      [&] {
        goal->publish(g);
        return std::fabs(position() - 1.2) < 0.05;
      },
      10s, 100ms))
      << position();
  EXPECT_EQ(korva::sim::trigger(listener, kPrefix + "/setZero"),
            std::make_pair(true, std::string("Servo set zero position, Done")));

  // A motor's duty file fails: the torque-off service says the motors did not get the stop.
  board.write("/sim/faults", "/sys/class/pwm/pwmchip0/pwm2/duty_cycle fail\n");
  // The faults file takes effect a moment after it is written.
  std::pair<bool, std::string> off_failed;
  EXPECT_TRUE(waitUntil(
      [&] {
        off_failed = korva::sim::trigger(listener, kPrefix + "/setTorqueDisable");
        return !off_failed.first;
      },
      5s));
  EXPECT_TRUE(startsWith(off_failed.second, "Servo set torque OFF, FAILED: ")) << off_failed.second;
  board.write("/sim/faults", "");
  EXPECT_TRUE(waitUntil([&] { return korva::sim::trigger(listener, kPrefix + "/setTorqueDisable").first; }, 5s));
  EXPECT_EQ(board.read("/sys/class/pwm/pwmchip0/pwm2/duty_cycle"), "0");
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The encoder fails while the motors drive: a closed loop without feedback stops them within a
// bound, and follows the goals again once readings return.
TEST(ServoFaults, EncoderSilenceStopsTheMotorsUntilReadingsReturn) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  SlowJoint joint;
  ASSERT_NO_FATAL_FAILURE(joint.start());
  ASSERT_TRUE(joint.reverse(0)) << joint.drive(0);

  joint.board.write("/sim/faults", "/dev/i2c-0 fail\n");
  ASSERT_TRUE(joint.program->waitFor("Magnet angle read failed: ", 5s)) << joint.program->output();
  EXPECT_TRUE(waitUntil(
      [&] {
        for (int m = 0; m < 4; ++m) {
          if (joint.drive(m) != 0) return false;
        }
        return true;
      },
      3s))
      << joint.drive(0);
  EXPECT_TRUE(joint.program->waitFor("No valid encoder reading for ", 1s)) << joint.program->output();

  joint.board.write("/sim/faults", "");
  EXPECT_TRUE(joint.reverse(0)) << joint.drive(0);
  EXPECT_EQ(korva::sim::occurrences(joint.program->output(), "No valid encoder reading for "), 1u);
}

// One motor's output fails: the other three still follow the loop.
TEST(ServoFaults, OneFailedMotorLeavesTheOthersFollowing) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  SlowJoint joint;
  ASSERT_NO_FATAL_FAILURE(joint.start());
  ASSERT_TRUE(joint.reverse(3)) << joint.drive(3);
  // Goals near the joint change the command until a write fails on motor 0.
  joint.board.write("/sim/faults", duty(0, 2) + " fail\n");
  ASSERT_TRUE(waitUntil(
      [&] {
        std_msgs::msg::Float32 g;
        g.data = static_cast<float>(joint.position() + 0.2);
        joint.goal->publish(g);
        return joint.program->output().find("Servo write FAILED: ") != std::string::npos;
      },
      5s, 100ms));
  // The loop reverses: every motor but the failed one follows.
  ASSERT_TRUE(joint.reverse(1)) << joint.drive(1);
  for (int m = 2; m < 4; ++m) EXPECT_LT(joint.drive(m), -joint.period / 2) << "motor " << m;
}
