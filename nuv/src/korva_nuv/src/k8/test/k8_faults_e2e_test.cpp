// The real program on the simulated board while its CAN bus fails and recovers (the board
// simulator's faults file): the speeds sent meanwhile fail, are logged without a line each, and
// none reaches the motors; the next speed after the bus works again does. A full transmit queue
// does not keep the stop from them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <limits>
#include <sstream>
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

// The transmit queue full for good (no node acknowledging), known once a speed has failed after
// its wait.
bool fillForGood(k8_test::K8Board& k8, Program& program) {
  k8.board.write("/sim/faults", "can0 enobufs 1000000\n");
  return waitUntil(
      [&] {
        k8.publishAll(1.5f);
        return program.output().find("Failed to send CAN frame") != std::string::npos;
      },
      10s, 100ms);
}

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
// of speeds). Such a burst delays the speeds and loses none: every round of speeds, zero or not,
// reaches all four motors, with no failed send.
TEST(K8Faults, ABurstOfAFullTransmitQueueLosesNoSpeed) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_burst_listener"));
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  ASSERT_TRUE(k8.driveAll(1.5f, "1.5")) << k8.motors->output();

  for (int burst : {1, 50}) {
    SCOPED_TRACE(burst);
    k8.board.write("/sim/faults", "can0 enobufs " + std::to_string(burst) + "\n");
    // Forty rounds, each sent once and waited for: the file is read and the burst met long
    // before the last.
    for (int round = 0; round < 40; ++round) {
      const bool zero = round % 2 == 1;
      const float speed = zero ? 0.0f : 1.0f + 0.125f * static_cast<float>(round % 8);
      std::ostringstream text;
      text << speed;
      const size_t seen = k8.motors->output().size();
      k8.publishAll(speed);
      ASSERT_TRUE(waitUntil([&] { return k8.allAt(text.str(), seen); }, 5s))
          << "round " << round << ": " << k8.motors->output().substr(seen);
    }
  }
  EXPECT_EQ(program.output().find("Failed to send CAN frame"), std::string::npos) << program.output();
}

// A queue that stays full (no node acknowledging): the speeds fail once the wait for the queue
// has run out, the executor goes on, and the zero speeds sent meanwhile are not given up: they
// reach the motors once the queue drains.
TEST(K8Faults, ZeroSpeedsOutlastAQueueThatStaysFull) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_full_listener"));
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  ASSERT_TRUE(k8.driveAll(1.5f, "1.5")) << k8.motors->output();

  ASSERT_TRUE(fillForGood(k8, program)) << program.output();
  const size_t seen = k8.motors->output().size();
  k8.publishAll(0.0f);
  // The executor is not held up by the frames waiting: it answers the next message at once.
  std_msgs::msg::Float32 nan;
  nan.data = std::numeric_limits<float>::quiet_NaN();
  k8.speeds[3]->publish(nan);
  EXPECT_TRUE(program.waitFor("Refused speed", 5s)) << program.output();

  // Drained after 50 more refusals.
  k8.board.write("/sim/faults", "can0 enobufs 50\n");
  EXPECT_TRUE(waitUntil([&] { return k8.allAt("0", seen); }, 10s)) << k8.motors->output().substr(seen);
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The motors turn when the bus fails and the program is killed: the stop after it cannot reach
// them. Once the bus is back and the program starts again, its start puts them at 0 with no
// client sending anything.
TEST(K8Faults, AStartAfterAKillDuringABusOutageStopsTheMotors) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_restart_listener"));
  {
    Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
    ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
    ASSERT_TRUE(k8.driveAll(2.5f, "2.5")) << k8.motors->output();
    k8.board.write("/sim/faults", "can0 fail\n");
    ASSERT_TRUE(waitUntil(
        [&] {
          k8.publishAll(2.5f);
          return program.output().find("Failed to send CAN frame") != std::string::npos;
        },
        10s, 100ms))
        << program.output();
    program.signal(SIGKILL);
    ASSERT_NE(program.wait(5s), -1);
  }
  k8.listener.reset();  // no client from here on
  k8.board.write("/sim/faults", "");
  ASSERT_TRUE(k8.allAt("2.5"));
  const size_t seen = k8.motors->output().size();
  Program again(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(again.waitFor("Starting motors", 15s)) << again.output();
  EXPECT_TRUE(waitUntil([&] { return k8.allAt("0", seen); }, 5s)) << k8.motors->output().substr(seen);
  // And at 0 before they are started again.
  const std::string sim = k8.motors->output().substr(seen);
  for (int m = 1; m <= 4; ++m) {
    const size_t zero = sim.find("speed " + std::to_string(m) + " 0\n");
    EXPECT_LT(zero, sim.find("start " + std::to_string(m) + "\n")) << sim;
  }
}

// The stop's zero speeds are written again until they go out of a full transmit queue.
TEST(K8Faults, StopGetsThroughAFullTransmitQueue) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_enobufs_listener"));
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  ASSERT_TRUE(k8.driveAll(2.5f, "2.5")) << k8.motors->output();

  // Then it drains after 60 refusals more: the simulator reads the file again well within the
  // stop's wait.
  ASSERT_TRUE(fillForGood(k8, program)) << program.output();
  k8.board.write("/sim/faults", "can0 enobufs 60\n");
  const size_t seen = k8.motors->output().size();
  program.signal(SIGTERM);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(korva::sim::exitCode(status), 0) << status << program.output();
  EXPECT_EQ(program.output().find("Failed to stop"), std::string::npos) << program.output();
  EXPECT_TRUE(waitUntil([&] { return k8.allAt("0", seen); }, 2s)) << k8.motors->output().substr(seen);
}
