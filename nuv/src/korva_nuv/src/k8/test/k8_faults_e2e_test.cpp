// The real program on the simulated board while its CAN bus fails and recovers (the board
// simulator's faults file): each speed sent meanwhile is reported as a failed send and none
// reaches the motors; the next speed after the bus works again does.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <std_msgs/msg/float32.hpp>

using namespace std::chrono_literals;
using korva::sim::Program;
using korva::sim::waitUntil;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

}  // namespace

TEST(K8Faults, SpeedsFailWhileTheBusFailsAndFlowAgainAfter) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "k8", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/can0.sock\n");
  Program motors({KORVA_K8_MOTORS, "--root", board.dir(), "--report", "0"});
  ASSERT_TRUE(motors.waitFor("listening", 5s)) << motors.output();

  korva::sim::ListenerNode listener{"k8_faults_listener"};
  auto speed = listener->create_publisher<std_msgs::msg::Float32>("/korva/k8/id001/motor_0_speed", 10);
  // Publishes v until the program's output holds text (the subscription may match late).
  auto sendUntil = [&](Program& program, float v, const std::string& text, size_t times) {
    std_msgs::msg::Float32 m;
    m.data = v;
    return waitUntil(
        [&] {
          speed->publish(m);
          return korva::sim::occurrences(program.output(), text) >= times;
        },
        10s, 100ms);
  };

  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  ASSERT_TRUE(sendUntil(program, 0.5f, "Motor 1 0.5", 1)) << program.output();

  // The faults file takes effect a moment after it is written. The speed callbacks run one at
  // a time, so no speed between the first and the third failed send after it was sent.
  board.write("/sim/faults", "can0 fail\n");
  const std::string failure = "Failed to send CAN frame";
  const size_t failed = korva::sim::occurrences(program.output(), failure);
  ASSERT_TRUE(sendUntil(program, 0.75f, failure, failed + 1)) << program.output();
  ASSERT_TRUE(sendUntil(program, 0.625f, failure, failed + 3)) << program.output();
  const std::string out = program.output();
  size_t first = out.find(failure);
  for (size_t i = 0; i < failed; ++i) first = out.find(failure, first + 1);
  size_t third = first;
  for (int i = 0; i < 2; ++i) third = out.find(failure, third + 1);
  EXPECT_EQ(out.substr(first, third - first).find("Motor 1 "), std::string::npos) << "a speed crossed the failed bus";

  board.write("/sim/faults", "");
  EXPECT_TRUE(sendUntil(program, 0.25f, "Motor 1 0.25", 1)) << program.output();
  EXPECT_TRUE(motors.waitFor("speed 1 0.25", 5s)) << motors.output();
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();

  // A stop that cannot reach the motors is an error, and the program ends with a failure.
  board.write("/sim/faults", "can0 fail\n");
  ASSERT_TRUE(sendUntil(program, 0.5f, failure, korva::sim::occurrences(program.output(), failure) + 1))
      << program.output();
  program.signal(SIGTERM);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(korva::sim::exitCode(status), 1) << status << program.output();
  EXPECT_NE(program.output().find("Failed to stop the motors"), std::string::npos) << program.output();
}
