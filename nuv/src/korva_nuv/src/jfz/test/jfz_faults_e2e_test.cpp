// The real program on the simulated board while an analogue input and a PWM output fail and
// recover (the board simulator's faults file): the input reads 0 with one warning, the output
// write is reported, the other channels go on, and both work again once mended.
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <string>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>

using namespace std::chrono_literals;
using korva::sim::Clock;
using korva::sim::waitUntil;
using std_msgs::msg::Float32MultiArray;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kIio = "/sys/bus/iio/devices/iio:device0/";
const std::string kDuty = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";

// Eight inputs at half scale, /pwm0 with a 20 ms period, no simulated device: the simulator
// runs for its faults file.
void layOut(korva::sim::BoardRoot& board) {
  korva::sim::layDeviceBoard(board, "jfz", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  const std::string params_file = "/opt/korva/config/current/jfz/launch_param_jfz.yaml";
  YAML::Node params = YAML::Load(board.read(params_file));
  params["p1"]["value"] = 100;
  board.write(params_file, YAML::Dump(params));
  for (const char* input : {"in_voltage1_raw", "in_voltage2_raw", "in_voltage4_raw", "in_voltage5_raw",
                            "in_voltage6_raw", "in_voltage7_raw", "in_voltage9_raw", "in_voltage14_raw"}) {
    board.write(kIio + input, "32768\n");
  }
  board.write(kDuty, "0");
  board.write("/sys/class/pwm/pwmchip0/pwm0/period", "20000000\n");
  board.write("/sim/board.yaml", "devices: []\n");
}

// The board laid out, and "/adc" and "/pwm0" from this process.
struct JfzRun {
  korva::sim::BoardRoot board;
  JfzRun() { layOut(board); }
  korva::sim::ListenerNode listener{"jfz_faults_listener"};
  korva::sim::TopicListener<Float32MultiArray> adc{listener, "/korva/jfz/id001/adc", rclcpp::QoS(10)};
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr pwm =
      listener->create_publisher<std_msgs::msg::Float32>("/korva/jfz/id001/pwm0", 10);
};

}  // namespace

TEST(JfzFaults, FailedInputAndOutputAreReportedAndRecovered) {
  ASSERT_EQ(korva::sim::busyPort(5580), "");
  JfzRun run;
  auto& board = run.board;
  auto& adc = run.adc;
  auto& pwm = run.pwm;
  auto first_two = [&](float a, float b) {
    return adc.waitFor(
        [&](const Float32MultiArray& m) {
          return m.data.size() == 8 && std::abs(m.data[0] - a) < 1e-4f && std::abs(m.data[1] - b) < 1e-4f;
        },
        5s);
  };
  auto drive = [&](float v) {
    std_msgs::msg::Float32 m;
    m.data = v;
    pwm->publish(m);
  };

  korva::sim::Program program(korva::sim::boardCommand({KORVA_JFZ_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV JFZ ADC and PWM Ready.", 15s)) << program.output();
  ASSERT_TRUE(first_two(0.500008f, 0.500008f)) << program.output();

  board.write("/sim/faults", kIio + "in_voltage1_raw fail\n" + kDuty + " fail\n");
  EXPECT_TRUE(first_two(0.0f, 0.500008f)) << "the failed input did not read 0, or its neighbour stopped";
  EXPECT_TRUE(program.waitFor("Failed to read " + kIio + "in_voltage1_raw", 2s)) << program.output();
  // Each failed write is counted, not written: the spell's first line, then a count every few
  // seconds (each line to standard error and to the log).
  EXPECT_TRUE(waitUntil(
      [&] {
        drive(0.5f);
        return program.output().find(" more in the last ") != std::string::npos;
      },
      15s, 100ms))
      << program.output();
  EXPECT_GE(korva::sim::occurrences(program.output(), "Exception while writing"), 2u) << program.output();
  EXPECT_LE(korva::sim::occurrences(program.output(), "Exception while writing"), 6u) << program.output();
  EXPECT_NE(board.read(kDuty), "10000000");

  board.write("/sim/faults", "");
  EXPECT_TRUE(first_two(0.500008f, 0.500008f)) << "the input did not come back";
  EXPECT_TRUE(waitUntil(
      [&] {
        drive(0.5f);
        return board.read(kDuty) == "10000000";
      },
      5s, 100ms));
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();

  // A stop that cannot reach an output is an error, and the program ends with a failure.
  const size_t failed = korva::sim::occurrences(program.output(), "Exception while writing");
  board.write("/sim/faults", kDuty + " fail\n");
  EXPECT_TRUE(waitUntil(
      [&] {
        drive(0.25f);
        return korva::sim::occurrences(program.output(), "Exception while writing") > failed;
      },
      5s, 100ms));
  program.signal(SIGTERM);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(korva::sim::exitCode(status), 1) << status << program.output();
  EXPECT_NE(program.output().find("Failed to stop the PWM outputs"), std::string::npos) << program.output();
}

// An input that answers after 8 s: the stop must not wait for it, and a second termination
// request while the program winds down must not skip the stop.
TEST(JfzFaults, StopDoesNotWaitForASlowInputNorYieldToASecondSignal) {
  ASSERT_EQ(korva::sim::busyPort(5580), "");
  JfzRun run;
  auto& board = run.board;
  auto& adc = run.adc;
  auto& pwm = run.pwm;

  korva::sim::Program program(korva::sim::boardCommand({KORVA_JFZ_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV JFZ ADC and PWM Ready.", 15s)) << program.output();
  std_msgs::msg::Float32 half;
  half.data = 0.5f;
  ASSERT_TRUE(waitUntil(
      [&] {
        pwm->publish(half);
        return board.read(kDuty) == "10000000";
      },
      10s, 100ms));
  ASSERT_TRUE(adc.waitCount(1, 5s));

  board.write("/sim/faults", kIio + "in_voltage4_raw slow 8000\n");
  // The input loop is inside the slow read once "/adc" falls silent.
  ASSERT_TRUE(waitUntil([&] { return Clock::now() - adc.arrivals().back() > 500ms; }, 5s));
  program.signal(SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return board.read(kDuty) == "0"; }, 2s)) << board.read(kDuty);
  program.signal(SIGTERM);
  const int status = program.wait(2s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(korva::sim::exitCode(status), 0) << status << program.output();
  EXPECT_EQ(board.read(kDuty), "0");
}

// Slow duty files (3 s a write) hold up no other output: neither zeros sent by topic nor the
// stop on SIGTERM wait behind them, and the stop ends within its bound, naming what it could
// not set.
TEST(JfzFaults, SlowOutputsHoldUpNoOtherOutput) {
  const struct {
    const char* name;
    std::vector<int> slow;
    bool signal;  // SIGTERM, else zeros by topic
  } cases[] = {
      {"one slow, zeros by topic", {0}, false},
      {"one slow, SIGTERM", {0}, true},
      {"three slow, SIGTERM", {0, 3, 6}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(korva::sim::busyPort(5580), "");
    JfzRun run;
    auto& board = run.board;
    auto duty = [](int i) {
      return "/sys/class/pwm/pwmchip" + std::to_string(i < 4 ? 0 : 4) + "/pwm" + std::to_string(i % 4) + "/duty_cycle";
    };
    std::vector<rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr> pwm;
    for (int i = 0; i < 8; ++i) {
      board.write(duty(i), "0");
      board.write(duty(i).substr(0, duty(i).rfind('/')) + "/period", "20000000\n");
      pwm.push_back(run.listener->create_publisher<std_msgs::msg::Float32>("/korva/jfz/id001/pwm" + std::to_string(i), 10));
    }
    auto send = [&](int i, float v) {
      std_msgs::msg::Float32 m;
      m.data = v;
      pwm[static_cast<std::size_t>(i)]->publish(m);
    };
    auto isSlow = [&](int i) { return std::find(c.slow.begin(), c.slow.end(), i) != c.slow.end(); };
    korva::sim::Program program(korva::sim::boardCommand({KORVA_JFZ_PROGRAM}));
    ASSERT_TRUE(program.waitFor("NUV JFZ ADC and PWM Ready.", 15s)) << program.output();
    ASSERT_TRUE(waitUntil(
        [&] {
          bool all = true;
          for (int i = 0; i < 8; ++i) {
            send(i, 0.5f);
            all = all && board.read(duty(i)) == "10000000";
          }
          return all;
        },
        10s, 100ms));
    std::string faults;
    for (int i : c.slow) faults += duty(i) + " slow 3000\n";
    board.write("/sim/faults", faults);
    // The simulator takes the file up on a thread of its own, later on a busy machine: until the
    // slow outputs' writes are held up, it is not in force. Each try writes another value, so
    // that a value landed at once is not taken for the next.
    bool held = false;
    for (int attempt = 0; attempt < 10 && !held; ++attempt) {
      const bool odd = attempt % 2 != 0;
      const std::string want = odd ? "8000000" : "6000000";
      const auto sent = Clock::now();
      for (int i : c.slow) send(i, odd ? 0.4f : 0.3f);
      ASSERT_TRUE(waitUntil(
          [&] {
            for (int i : c.slow)
              if (board.read(duty(i)) != want) return false;
            return true;
          },
          20s, 5ms))
          << program.output();
      held = Clock::now() - sent > 2s;
    }
    ASSERT_TRUE(held) << "the slow outputs were never slow";
    // Each slow output inside a write.
    for (int i : c.slow) send(i, 0.25f);
    const auto asked = Clock::now();
    if (c.signal) {
      program.signal(SIGTERM);
    } else {
      for (int i = 0; i < 8; ++i) {
        if (!isSlow(i)) send(i, 0.0f);
      }
    }
    EXPECT_TRUE(waitUntil(
        [&] {
          for (int i = 0; i < 8; ++i) {
            if (!isSlow(i) && board.read(duty(i)) != "0") return false;
          }
          return true;
        },
        1500ms, 5ms))
        << program.output();
    if (!c.signal) {
      // The slow one still takes its 3 s: the fault held.
      EXPECT_TRUE(waitUntil([&] { return board.read(duty(0)) == "5000000"; }, 10s));
      EXPECT_GT(Clock::now() - asked, 2s);
      program.signal(SIGTERM);
    }
    const int status = program.wait(12s);
    ASSERT_NE(status, -1) << "still running";
    if (c.signal) {
      const auto took = Clock::now() - asked;
      EXPECT_GT(took, 2s) << "the slow output was not slow";
      // The slow writes at once (3 s), not in a row (9 s), and the program's end, which a
      // sanitizer stretches.
      EXPECT_LT(took, 5s + korva::sim::scaled(3s));
    }
  }
}
