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

namespace {

// Whether motor id's last speed frame from offset on in the motors' output carried speed.
bool motorAt(k8_test::K8Board& k8, int id, const std::string& speed, size_t offset) {
  const std::string out = k8.motors->output().substr(offset);
  const std::string tag = "speed " + std::to_string(id) + " ";
  const size_t at = out.rfind(tag);
  return at != std::string::npos && out.compare(at + tag.size(), speed.size() + 1, speed + "\n") == 0;
}

// Publishes speed on topic until the program has told a failed send twice over: its first line
// and, five seconds of failures on, its count. So the bus has failed for that long, and every
// speed handed over before has been tried and has failed.
bool failForAWhile(k8_test::K8Board& k8, Program& program, int topic, float speed) {
  std_msgs::msg::Float32 m;
  m.data = speed;
  const size_t counts = korva::sim::occurrences(program.output(), " more in the last ");
  return waitUntil(
      [&] {
        k8.speeds[topic]->publish(m);
        return korva::sim::occurrences(program.output(), " more in the last ") > counts;
      },
      20s, 100ms);
}

}  // namespace

// A zero that the bus refuses for any reason (here EIO) is owed until it goes out, with no
// message sent again: the motor stops once the bus works. A newer speed that fails meanwhile
// does not take the zero's place.
TEST(K8Faults, AZeroRefusedByAFailedBusGoesOutOnceItWorks) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_owed_listener"));
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
  ASSERT_TRUE(k8.driveAll(1.5f, "1.5")) << k8.motors->output();

  // What each motor is sent while the bus fails (motor 2 tells when it fails).
  const struct {
    int topic;
    std::vector<float> sent;
  } cases[] = {
      {0, {0.0f}},
      {2, {0.0f, 1.0f}},
  };
  k8.board.write("/sim/faults", "can0 fail\n");
  ASSERT_TRUE(waitUntil(
      [&] {
        k8.publishAll(1.5f);
        return program.output().find("Failed to send CAN frame") != std::string::npos;
      },
      10s, 100ms))
      << program.output();
  for (const auto& c : cases) {
    for (float v : c.sent) {
      std_msgs::msg::Float32 m;
      m.data = v;
      k8.speeds[c.topic]->publish(m);
    }
  }
  ASSERT_TRUE(failForAWhile(k8, program, 1, 1.5f)) << program.output();

  const size_t seen = k8.motors->output().size();
  k8.board.write("/sim/faults", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_TRUE(waitUntil([&] { return motorAt(k8, c.topic + 1, "0", seen); }, 5s)) << k8.motors->output().substr(seen);
  }
  EXPECT_EQ(k8.motors->output().find("speed 3 1\n", seen), std::string::npos) << k8.motors->output().substr(seen);
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The bus fails while the motors turn, the program is stopped (and cannot stop them) and starts
// again while the bus still fails: it tells so once, tries again, and once the bus is back puts
// every motor at 0 before starting it. A speed sent while the bus was missing is not sent late.
TEST(K8Faults, ABusMissingAtStartIsOpenedOnceItComes) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  k8_test::K8Board k8;
  ASSERT_NO_FATAL_FAILURE(k8.start(KORVA_K8_MOTORS, "k8_missing_listener"));
  {
    Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
    ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
    ASSERT_TRUE(k8.driveAll(1.5f, "1.5")) << k8.motors->output();
    k8.board.write("/sim/faults", "can0 fail\n");
    ASSERT_TRUE(waitUntil(
        [&] {
          k8.publishAll(1.5f);
          return program.output().find("Failed to send CAN frame") != std::string::npos;
        },
        10s, 100ms))
        << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(korva::sim::exitCode(program.wait(5s)), 1) << program.output();
  }
  ASSERT_TRUE(k8.allAt("1.5"));

  Program again(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(again.waitFor("Error opening CAN socket", 15s)) << again.output();
  ASSERT_TRUE(failForAWhile(k8, again, 1, 2.0f)) << again.output();
  EXPECT_EQ(korva::sim::occurrences(again.output(), "Error opening CAN socket"), 1u) << again.output();

  const size_t seen = k8.motors->output().size();
  k8.board.write("/sim/faults", "");
  ASSERT_TRUE(again.waitFor("Starting motors", 10s)) << again.output();
  EXPECT_TRUE(waitUntil([&] { return k8.allAt("0", seen); }, 5s)) << k8.motors->output().substr(seen);
  ASSERT_TRUE(waitUntil([&] { return k8.motors->output().find("start 4\n", seen) != std::string::npos; }, 5s))
      << k8.motors->output().substr(seen);
  const std::string sim = k8.motors->output().substr(seen);
  for (int m = 1; m <= 4; ++m) {
    const size_t zero = sim.find("speed " + std::to_string(m) + " 0\n");
    EXPECT_LT(zero, sim.find("start " + std::to_string(m) + "\n")) << sim;
  }
  EXPECT_EQ(sim.find("speed 2 2\n"), std::string::npos) << sim;
  // And the speeds flow.
  std_msgs::msg::Float32 m;
  m.data = 0.5f;
  EXPECT_TRUE(waitUntil(
      [&] {
        k8.speeds[0]->publish(m);
        return motorAt(k8, 1, "0.5", seen);
      },
      5s, 100ms))
      << k8.motors->output().substr(seen);
  EXPECT_EQ(korva::sim::occurrences(again.output(), "Error opening CAN socket"), 1u) << again.output();
}
