// The real program on the simulated board while its CAN bus fails and recovers (the board
// simulator's faults file): the speeds sent meanwhile fail, are logged without a line each, and
// none reaches the motors; the next speed after the bus works again does. A full transmit queue
// does not keep the stop from them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <std_msgs/msg/float32.hpp>

#include "k8_test_board.hpp"

using namespace std::chrono_literals;
using korva::sim::Program;
using korva::sim::waitUntil;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

}  // namespace

TEST(K8Faults, SpeedsFailWhileTheBusFailsAndFlowAgainAfter) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_faults_listener"));
  auto& board = k8.board;
  auto& motors = *k8.motors;
  auto& speed = k8.speeds[0];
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

  // The faults file takes effect a moment after it is written. The failed sends are written
  // once, then as a count every few seconds; the speed callbacks run one at a time, so no speed
  // went out between the first failure and the count.
  board.write("/sim/faults", "can0 fail\n");
  const std::string failure = "Failed to send CAN frame";
  const size_t failed = korva::sim::occurrences(program.output(), failure);
  ASSERT_TRUE(sendUntil(program, 0.75f, failure, failed + 1)) << program.output();
  std_msgs::msg::Float32 m;
  m.data = 0.625f;
  ASSERT_TRUE(waitUntil(
      [&] {
        speed->publish(m);
        return program.output().find(" more in the last ") != std::string::npos;
      },
      15s, 100ms))
      << program.output();
  const std::string out = program.output();
  size_t first = out.find(failure);
  for (size_t i = 0; i < failed; ++i) first = out.find(failure, first + 1);
  const size_t count_at = out.find(" more in the last ", first);
  EXPECT_EQ(out.substr(first, count_at - first).find("Motor 1 "), std::string::npos) << "a speed crossed the failed bus";
  // Each line goes to standard error and to the log: a first line and one count, not one per send.
  EXPECT_LE(korva::sim::occurrences(out, failure), failed + 6) << out;
  const size_t open = out.rfind(" (", count_at);
  ASSERT_NE(open, std::string::npos) << out;
  EXPECT_GE(std::stoul(out.substr(open + 2, count_at - open - 2)), 3u) << out;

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

// A raw CAN socket refuses frames with ENOBUFS while its transmit queue is full (after a burst
// of speeds): the stop's zero speeds are written again until they go out.
TEST(K8Faults, StopGetsThroughAFullTransmitQueue) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_enobufs_listener"));
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  ASSERT_TRUE(waitUntil(
      [&] {
        k8.publishAll(2.5f);
        return k8.allAt("2.5");
      },
      10s, 100ms))
      << k8.motors->output();

  // Applied once a write meets it: a speed sent meanwhile fails.
  k8.board.write("/sim/faults", "can0 enobufs 60\n");
  ASSERT_TRUE(waitUntil(
      [&] {
        k8.publishAll(2.5f);
        return program.output().find("Failed to send CAN frame") != std::string::npos;
      },
      10s, 100ms))
      << program.output();
  const size_t seen = k8.motors->output().size();
  program.signal(SIGTERM);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(korva::sim::exitCode(status), 0) << status << program.output();
  EXPECT_EQ(program.output().find("Failed to stop"), std::string::npos) << program.output();
  EXPECT_TRUE(waitUntil([&] { return k8.allAt("0", seen); }, 2s)) << k8.motors->output().substr(seen);
}
