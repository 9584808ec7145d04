// The real program on the simulated board while its devices fail and recover (the board
// simulator's faults file): the encoder stops answering, then a motor's duty file.
#include <gtest/gtest.h>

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
