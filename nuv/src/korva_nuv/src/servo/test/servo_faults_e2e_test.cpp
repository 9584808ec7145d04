// The real program on the simulated board while its devices fail and recover (the board
// simulator's faults file): the encoder stops answering, then a motor's duty file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <iostream>
#include <thread>
#include <utility>

#include <WsTestClient.h>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/full_folder.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/trigger_call.hpp>
#include <korva/sim/wait.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>
#include <std_srvs/srv/trigger.hpp>

#include "Main.pb.h"

using namespace std::chrono_literals;
using korva::sim::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kPrefix = "/korva/servo/id001";

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// A browser command frame.
std::string browser(const std::string& word) {
  DeviceServoCommand c;
  c.set_command(word);
  std::string b;
  c.SerializeToString(&b);
  return b;
}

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
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr pwm;
  std::unique_ptr<korva::sim::Program> program;
  long period = 0;

  // mode: the launch mode (PWM mode subscribes to "/pwm" instead of the goal); before: what to do
  // to the laid-out board before the program starts.
  void start(int mode = 2, const std::function<void()>& before = {}) {
    korva::sim::layDeviceBoard(board, "servo", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
    board.write("/sim/board.yaml",
                "devices:\n"
                "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
                "  - kind: servo_plant\n    angle: 0.5\n    speed: 0.3\n");
    const std::string launch = "/opt/korva/config/current/servo/launch_config_servo.yaml";
    std::string text = board.read(launch);
    const auto at = text.find("  mode: ");
    text.replace(at, text.find('\n', at) - at, "  mode: " + std::to_string(mode));
    board.write(launch, text);
    pwm = listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/pwm", 10);
    states = std::make_unique<korva::sim::TopicListener<sensor_msgs::msg::JointState>>(listener, kPrefix + "/joint/state",
                                                                                       rclcpp::QoS(10));
    goal = listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/position", 10);
    if (before) before();
    program = std::make_unique<korva::sim::Program>(korva::sim::boardCommand({KORVA_SERVO_PROGRAM}));
    ASSERT_TRUE(program->waitFor("NUV Servo Ready.", 15s)) << program->output();
    const auto torque = korva::sim::trigger(listener, kPrefix + "/setTorqueEnable");
    ASSERT_TRUE(torque.first) << torque.second << "\n" << program->output();
    period = std::stol(board.read("/sys/class/pwm/pwmchip0/pwm0/period"));
  }
  // Motor m's drive: channel A minus channel B.
  long drive(int m) {
    return std::stol(board.read(duty(kMotors[m][0], kMotors[m][1]))) -
           std::stol(board.read(duty(kMotors[m][0], kMotors[m][2])));
  }
  bool allStopped() {
    for (int m = 0; m < 4; ++m) {
      if (drive(m) != 0) return false;
    }
    return true;
  }
  // Sends a PWM value until every motor drives it (the subscription may match late).
  bool drivePwm(float value) {
    std_msgs::msg::Float32 p;
    p.data = value;
    const long want = std::lround(value * 0.95 * static_cast<double>(period));
    return waitUntil(
        [&] {
          pwm->publish(p);
          for (int m = 0; m < 4; ++m) {
            if (std::labs(drive(m) - want) > 1) return false;
          }
          return true;
        },
        10s, 100ms);
  }
  // The newest joint state's stamp, as a system-clock time.
  std::chrono::system_clock::time_point stamp() {
    const auto s = states->last();
    if (!s) return {};
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(int64_t{s->header.stamp.sec} * 1000000000 + s->header.stamp.nanosec)));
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

// A read that takes longer than the safety interval is no reading: the motors go to 0 while the
// read hangs (the loop holds no motor lock through it), every stop answers at once, and the
// joint state keeps the stamp of the reading it holds.
TEST(ServoFaults, SlowEncoderStopsTheMotorsAndHoldsUpNoStop) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  SlowJoint joint;
  ASSERT_NO_FATAL_FAILURE(joint.start());
  ASSERT_TRUE(joint.reverse(0)) << joint.drive(0);

  joint.board.write("/sim/faults", "/dev/i2c-0 slow 3000\n");
  const auto faulted = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return joint.allStopped(); }, 2500ms)) << joint.drive(0);
  const auto stopped = Clock::now() - faulted;
  EXPECT_TRUE(joint.program->waitFor("No valid encoder reading for ", 1s)) << joint.program->output();
  // While it lasts: a slow read that returns (each bus call of it takes 3 s) is no reading either.
  const std::string late = "longer than the safety interval";
  for (const auto end = Clock::now() + 20s; joint.program->output().find(late) == std::string::npos;
       std::this_thread::sleep_for(20ms)) {
    ASSERT_LT(Clock::now(), end) << joint.program->output();
    ASSERT_TRUE(joint.allStopped()) << "driven again after " << (Clock::now() - faulted) / 1ms << " ms";
  }
  for (const auto end = Clock::now() + 500ms; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    ASSERT_TRUE(joint.allStopped()) << "driven by the late reading";
  }
  // The states go on, stamped with the last reading: before the fault.
  EXPECT_LT(joint.stamp(), std::chrono::system_clock::now() - 2s);
  const auto asked = Clock::now();
  EXPECT_EQ(korva::sim::trigger(joint.listener, kPrefix + "/setTorqueDisable"),
            std::make_pair(true, std::string("Servo set torque OFF, Done")));
  const auto answered = Clock::now() - asked;
  EXPECT_LT(answered, 1500ms);
  std::cout << "motors at 0 after " << stopped / 1ms << " ms, torque-off answered after " << answered / 1ms
            << " ms" << std::endl;

  joint.board.write("/sim/faults", "");
  ASSERT_TRUE(korva::sim::trigger(joint.listener, kPrefix + "/setTorqueEnable").first);
  EXPECT_TRUE(joint.reverse(0)) << joint.drive(0);
  // The motors may follow the fresh readings before a state carrying one has arrived here.
  EXPECT_TRUE(waitUntil([&] { return joint.stamp() > std::chrono::system_clock::now() - 1s; }, 3s));
}

// PWM mode needs no encoder: a hanging read holds up neither the PWM input nor the watchdog.
TEST(ServoFaults, SlowEncoderHoldsUpNoPwmWrite) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  SlowJoint joint;
  ASSERT_NO_FATAL_FAILURE(joint.start(1));
  ASSERT_TRUE(joint.drivePwm(0.8f)) << joint.drive(0);
  korva::sim::TopicListener<std_msgs::msg::Float32MultiArray> rate{joint.listener, kPrefix + "/joint/control_loop",
                                                                   rclcpp::QoS(10)};
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto r = rate.last();
        return r && !r->data.empty() && r->data[0] >= 5;
      },
      10s));
  joint.board.write("/sim/faults", "/dev/i2c-0 slow 8000\n");
  // The loop's next read once the fault has taken effect hangs: its rate falls.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto r = rate.last();
        return r && !r->data.empty() && r->data[0] < 5;
      },
      10s));
  const auto sent = Clock::now();
  EXPECT_TRUE(joint.drivePwm(-0.5f)) << joint.drive(0);
  EXPECT_LT(Clock::now() - sent, 2s);
  // No further command: the watchdog stops the motors after one interval.
  const auto last = Clock::now();
  EXPECT_TRUE(waitUntil([&] { return joint.allStopped(); }, 3s)) << joint.drive(0);
  EXPECT_LT(Clock::now() - last, 2s);
  EXPECT_TRUE(joint.drivePwm(0.5f)) << joint.drive(0);
  std_msgs::msg::Float32 zero;
  zero.data = 0.0f;
  joint.pwm->publish(zero);
  EXPECT_TRUE(waitUntil([&] { return joint.allStopped(); }, 1500ms)) << joint.drive(0);
}

// A motor whose channel A stops taking writes: every command and stop matches channel B to it,
// so that motor brakes instead of driving on its own or fighting the others.
TEST(ServoFaults, FailedChannelLeavesNoMotorDriven) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  SlowJoint joint;
  ASSERT_NO_FATAL_FAILURE(joint.start(1));
  ASSERT_TRUE(joint.drivePwm(0.8f)) << joint.drive(0);
  joint.board.write("/sim/faults", duty(0, 2) + " fail\n");
  std_msgs::msg::Float32 p;
  // The faults file takes effect a moment after it is written: forward commands that change
  // until one fails leave channel A stuck forward.
  ASSERT_TRUE(waitUntil(
      [&] {
        p.data = p.data == 0.8f ? 0.7f : 0.8f;
        joint.pwm->publish(p);
        return joint.program->output().find("Servo write FAILED: ") != std::string::npos;
      },
      5s, 100ms));
  EXPECT_GT(std::stol(joint.board.read(duty(0, 2))), joint.period / 2);
  p.data = -0.8f;
  joint.pwm->publish(p);
  EXPECT_TRUE(waitUntil([&] { return joint.drive(0) == 0 && joint.drive(3) < -joint.period / 2; }, 2s))
      << joint.drive(0) << " " << joint.drive(3);

  const auto off = korva::sim::trigger(joint.listener, kPrefix + "/setTorqueDisable");
  EXPECT_FALSE(off.first);
  EXPECT_TRUE(startsWith(off.second, "Servo set torque OFF, FAILED: ")) << off.second;
  EXPECT_TRUE(joint.allStopped()) << joint.drive(0) << " " << joint.drive(1);

  ASSERT_TRUE(korva::sim::trigger(joint.listener, kPrefix + "/setTorqueEnable").first);
  ASSERT_TRUE(waitUntil(
      [&] {
        p.data = 0.6f;
        joint.pwm->publish(p);
        return joint.drive(3) > joint.period / 2;
      },
      5s, 100ms));
  EXPECT_EQ(joint.drive(0), 0);
  joint.program->signal(SIGTERM);
  EXPECT_NE(joint.program->wait(10s), -1);
  EXPECT_TRUE(joint.allStopped()) << joint.drive(0) << " " << joint.drive(1);
}

// A zero setting on a slow encoder takes seconds of bus I/O: meanwhile the command watchdog
// stops the motors once the PWM stream stops, the browser's torque-off acts, and the torque-off
// service answers at once.
TEST(ServoFaults, ZeroSettingOnASlowEncoderHoldsUpNoStop) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  const struct {
    const char* name;
    bool browser;
  } ways[] = {{"service", false}, {"browser", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    SlowJoint joint;
    ASSERT_NO_FATAL_FAILURE(joint.start(1));
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5520));
    auto zero = joint.listener->create_client<std_srvs::srv::Trigger>(kPrefix + "/setZero");
    ASSERT_TRUE(zero->wait_for_service(10s));
    // Each bus call takes a second: the loop's reads come late, and a zero setting that has the
    // encoder takes several seconds. The fault takes effect a moment after the file is written:
    // the loop's rate shows it.
    korva::sim::TopicListener<std_msgs::msg::Float32MultiArray> rate{joint.listener, kPrefix + "/joint/control_loop",
                                                                     rclcpp::QoS(10)};
    joint.board.write("/sim/faults", "/dev/i2c-0 slow 1000\n");
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto r = rate.last();
          return r && !r->data.empty() && r->data[0] < 5;
        },
        10s));
    const std::string failed = "Servo set zero position, FAILED: ";
    // A zero that gives up (the encoder busy) shows nothing: then it is asked again. One must get
    // under way: the zero waits for a read under way rather than fail on it.
    bool under_way = false;
    for (int attempt = 0; attempt < 5 && !under_way; ++attempt) {
      ASSERT_TRUE(korva::sim::trigger(joint.listener, kPrefix + "/setTorqueEnable").first);
      ASSERT_TRUE(joint.drivePwm(0.6f)) << joint.drive(0);
      std_msgs::msg::Float32 p;
      p.data = 0.6f;
      auto stream = std::make_unique<korva::sim::PublishEvery<std_msgs::msg::Float32>>(joint.pwm, p, 50ms);
      const size_t failures = korva::sim::occurrences(joint.program->output(), failed);
      std::shared_future<std::shared_ptr<std_srvs::srv::Trigger::Response>> zeroed;
      if (way.browser) {
        client.send(browser("setZero"));
        // The stream goes on: the browser's torque-off stops the motors.
        client.send(browser("TorqueOFF"));
      } else {
        zeroed = zero->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>()).share();
        stream.reset();
      }
      const auto asked = Clock::now();
      const bool stopped = waitUntil([&] { return joint.allStopped(); }, 5s);
      const auto stop_took = Clock::now() - asked;
      const auto off_asked = Clock::now();
      const auto off = korva::sim::trigger(joint.listener, kPrefix + "/setTorqueDisable");
      const auto off_took = Clock::now() - off_asked;
      under_way = way.browser ? korva::sim::occurrences(joint.program->output(), failed) == failures
                              : zeroed.wait_for(0s) != std::future_status::ready;
      stream.reset();
      if (!under_way) continue;
      EXPECT_TRUE(stopped) << joint.drive(0);
      EXPECT_LT(stop_took, 1500ms);
      EXPECT_EQ(off, std::make_pair(true, std::string("Servo set torque OFF, Done")));
      EXPECT_LT(off_took, 1500ms);
      std::cout << way.name << ": motors at 0 after " << stop_took / 1ms << " ms, torque-off answered after "
                << off_took / 1ms << " ms, the zero still under way" << std::endl;
      if (!way.browser) {
        ASSERT_EQ(zeroed.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(zeroed.get()->message, "Servo set zero position, Done");
      }
    }
    EXPECT_TRUE(under_way) << "no zero setting was under way while the stops were tried";
    joint.board.write("/sim/faults", "");
  }
}

// A zero the file system cannot store is no zero: the register keeps the old one, so the
// position reads as before, the file is untouched, and once there is room the same request
// is taken.
TEST(ServoFaults, FailedZeroLeavesTheZeroWhereItWas) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  const struct {
    const char* name;
    bool browser;
  } ways[] = {{"service", false}, {"browser", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    SlowJoint joint;
    std::unique_ptr<korva::sim::FullFolder> full;
    const std::string file = "/opt/korva/config/permanent/actuator-zero";
    ASSERT_NO_FATAL_FAILURE(joint.start(2, [&] {
      joint.board.write(file, "0");
      full = std::make_unique<korva::sim::FullFolder>(joint.board.path("/opt/korva/config/permanent"));
    }));
    if (!full->mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
    // Released: the joint rests where it is, so the position shows the zero alone.
    ASSERT_TRUE(korva::sim::trigger(joint.listener, kPrefix + "/setTorqueDisable").first);
    ASSERT_TRUE(waitUntil([&] { return std::fabs(joint.position() - 0.5) < 0.02; }, 10s)) << joint.position();
    const std::string stored = joint.board.read(file);

    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5520));
    const std::string failed = "Servo set zero position, FAILED: ";
    if (way.browser) {
      client.send(browser("setZero"));
      ASSERT_TRUE(joint.program->waitFor(failed, 10s)) << joint.program->output();
    } else {
      const auto answer = korva::sim::trigger(joint.listener, kPrefix + "/setZero");
      EXPECT_FALSE(answer.first);
      EXPECT_TRUE(startsWith(answer.second, failed)) << answer.second;
      EXPECT_NE(answer.second.find("No space left on device"), std::string::npos) << answer.second;
    }
    double furthest = 0;
    for (const auto end = Clock::now() + 1s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      furthest = std::max(furthest, std::fabs(joint.position() - 0.5));
    }
    EXPECT_LT(furthest, 0.02) << "the failed zero moved the position";
    EXPECT_EQ(joint.board.read(file), stored);

    full->makeRoom();
    if (way.browser) {
      client.send(browser("setZero"));
    } else {
      EXPECT_EQ(korva::sim::trigger(joint.listener, kPrefix + "/setZero"),
                std::make_pair(true, std::string("Servo set zero position, Done")));
    }
    EXPECT_TRUE(waitUntil([&] { return std::fabs(joint.position()) < 0.02; }, 10s)) << joint.position();
    EXPECT_NE(joint.board.read(file), stored);
  }
}

// A motor that stalls while a zero setting is under way on a slow encoder: the overload check
// still reads the current and stops the motors, though the PWM stream goes on.
TEST(ServoFaults, OverloadStopsAStalledMotorWhileAZeroIsUnderWay) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  SlowJoint joint;
  ASSERT_NO_FATAL_FAILURE(joint.start(1));
  auto zero = joint.listener->create_client<std_srvs::srv::Trigger>(kPrefix + "/setZero");
  ASSERT_TRUE(zero->wait_for_service(10s));
  korva::sim::TopicListener<std_msgs::msg::Float32MultiArray> rate{joint.listener, kPrefix + "/joint/control_loop",
                                                                   rclcpp::QoS(10)};
  joint.board.write("/sim/faults", "/dev/i2c-0 slow 1000\n");
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto r = rate.last();
        return r && !r->data.empty() && r->data[0] < 5;
      },
      10s));
  ASSERT_TRUE(joint.drivePwm(0.6f)) << joint.drive(0);
  std_msgs::msg::Float32 p;
  p.data = 0.6f;
  korva::sim::PublishEvery<std_msgs::msg::Float32> stream{joint.pwm, p, 50ms};
  const std::string overload = "Overload for servo: ";
  bool under_way = false;
  // A zero that gives up on the busy encoder is asked again.
  for (int attempt = 0; attempt < 20 && !under_way; ++attempt) {
    auto zeroed = zero->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>()).share();
    // Past the zero's wait for the encoder: then it holds it for seconds.
    under_way = zeroed.wait_for(1s) != std::future_status::ready;
  }
  ASSERT_TRUE(under_way) << "no zero setting got under way";
  // The stall: 3 A in each motor, written in place as the board's ADC keeps its files open.
  for (const int channel : {14, 19, 9, 11}) {
    std::fstream adc(joint.board.path("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw"),
                     std::ios::in | std::ios::out | std::ios::binary);
    adc << "39000\n" << std::flush;
  }
  const auto stalled = Clock::now();
  EXPECT_TRUE(waitUntil([&] { return joint.allStopped(); }, 5s)) << joint.drive(0);
  const auto took = Clock::now() - stalled;
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(joint.program->waitFor(overload, 5s)) << joint.program->output();
  std::cout << "overload stop " << took / 1ms << " ms after the stall, the zero under way" << std::endl;
}

// Motor 1's channel A answers after 3 s a write: no way of stopping waits for it before the other
// motors reach 0, and the slow one is set once its device answers.
TEST(ServoFaults, SlowMotorHoldsUpNoOtherMotorsStop) {
  const struct {
    const char* name;
    // Returns what is still under way (the service's answer), waited for before the board goes.
    std::function<std::future<void>(SlowJoint&, webhub::testing::WsTestClient&)> stop;
  } stops[] = {
      {"SIGTERM",
       [](SlowJoint& j, webhub::testing::WsTestClient&) {
         j.program->signal(SIGTERM);
         return std::future<void>();
       }},
      {"torque-disable service",
       [](SlowJoint& j, webhub::testing::WsTestClient&) {
         return std::async(std::launch::async, [&j] { korva::sim::trigger(j.listener, kPrefix + "/setTorqueDisable"); });
       }},
      {"watchdog", [](SlowJoint&, webhub::testing::WsTestClient&) { return std::future<void>(); }},
      {"zero by topic",
       [](SlowJoint& j, webhub::testing::WsTestClient&) {
         std_msgs::msg::Float32 p;
         p.data = 0.0f;
         j.pwm->publish(p);
         return std::future<void>();
       }},
      {"browser TorqueOFF",
       [](SlowJoint&, webhub::testing::WsTestClient& c) {
         c.send(browser("TorqueOFF"));
         return std::future<void>();
       }},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(korva::sim::busyPort(5520), "");
    auto joint = std::make_unique<SlowJoint>();
    ASSERT_NO_FATAL_FAILURE(joint->start(1));
    ASSERT_TRUE(joint->program->waitFor("Korva Web Socket Servo GUI Ready: 5520", 10s));
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5520));
    ASSERT_TRUE(joint->drivePwm(0.5f)) << joint->program->output();
    joint->board.write("/sim/faults", duty(0, 2) + " slow 3000\n");
    // Motor 1 inside a slow write, the others following. The simulator reads the faults file on
    // its own thread, later on a busy machine: until motor 1 lags behind motor 2 for longer than
    // a busy machine delays a write, the fault is not in force yet and a new value is sent.
    std_msgs::msg::Float32 p;
    float value = 0.3f;
    std::optional<Clock::time_point> lagging;
    ASSERT_TRUE(waitUntil(
        [&] {
          const long want = std::lround(value * 0.95 * static_cast<double>(joint->period));
          const bool followed = std::labs(joint->drive(1) - want) <= 1;
          if (followed && std::labs(joint->drive(0) - want) > 1) {
            if (!lagging) lagging = Clock::now();
            return Clock::now() - *lagging > 500ms;
          }
          lagging.reset();
          if (followed) value = value == 0.3f ? 0.31f : 0.3f;
          p.data = value;
          joint->pwm->publish(p);
          return false;
        },
        15s, 50ms));
    const auto sent = Clock::now();
    std::future<void> pending = s.stop(*joint, client);
    // The watchdog's stop comes one interval (500 ms) after the last command.
    const auto bound = std::string(s.name) == "watchdog" ? 2500ms : 1500ms;
    EXPECT_TRUE(waitUntil(
        [&] {
          for (int m = 1; m < 4; ++m) {
            if (joint->drive(m) != 0) return false;
          }
          return true;
        },
        bound, 5ms))
        << joint->drive(1) << " " << joint->drive(2) << " " << joint->drive(3);
    // The slow motor is stopped too, once it answers; it was slow.
    if (std::string(s.name) != "SIGTERM") {
      EXPECT_TRUE(waitUntil([&] { return joint->drive(0) == 0; }, 10s)) << joint->drive(0);
      EXPECT_GT(Clock::now() - sent, 2s) << "motor 1 was not slow";
      if (pending.valid()) pending.wait();
      joint->program->signal(SIGTERM);
    }
    const int status = joint->program->wait(12s);
    ASSERT_NE(status, -1) << "still running";
    if (std::string(s.name) == "SIGTERM") {
      EXPECT_GT(Clock::now() - sent, 2s) << "motor 1 was not slow";
      EXPECT_LT(Clock::now() - sent, 8s);
    }
  }
}
