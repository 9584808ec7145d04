// The real program preloaded with the board simulator, its "can0" connected to sim_gim_drive:
// the drive starts up once the supply is seen, a goal sent before that is dropped and the same
// goal afterwards moves the joint, the services answer another process, the browser drives and
// frees the joint and changes the launch mode, and SIGTERM puts a STOP frame on the bus before
// the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/parameter_client.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>

#include "Main.pb.h"
#include "drive_log.hpp"

using namespace std::chrono_literals;
using servo2_test::velocities;
using Clock = std::chrono::steady_clock;
using korva::sim::Program;
using sensor_msgs::msg::JointState;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kPrefix = "/korva/servo2/id001";
const char* const kLaunch = "/opt/korva/config/current/servo2/launch_config_servo2.yaml";
const char* const kStop = "rx 1: 92 00 00 00 00 00 00 00";

std::string tool(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{KORVA_ROS2_TOOL};
  cmd.insert(cmd.end(), args.begin(), args.end());
  Program p(cmd);
  const int status = p.wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output();
  return p.output();
}

std::string trigger(const std::string& leaf) {
  return tool({"service", "call", kPrefix + leaf, "std_srvs/srv/Trigger"});
}

void publishGoal(double value) {
  tool({"topic", "pub", kPrefix + "/goal/position", "std_msgs/msg/Float32", "{data: " + std::to_string(value) + "}",
        "--once"});
}

const std::string kSupply = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";

// The servo2 board in launch mode: the factory tree, the supply on channel 0 (49267 / 2052.79 is
// 24 V), the CAN link to the drive simulator's socket and the recording stubs.
void layBoard(korva::sim::BoardRoot& board, int mode) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nservo2\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  for (int i = 0; i < 20; ++i) {
    board.write("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(i) + "_raw", i == 0 ? "49267\n" : "0\n");
  }
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/gim.sock\n");
  std::string launch = board.read(kLaunch);
  const auto at = launch.find("  mode: ");
  launch.replace(at, launch.find('\n', at) - at, "  mode: " + std::to_string(mode));
  board.write(kLaunch, launch);
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string command(const std::string& word, int64_t value = 0, uint64_t new_mode = 0) {
  DeviceServoCommand c;
  c.set_command(word);
  c.set_command_value(static_cast<uint64_t>(value));
  c.mutable_new_status()->set_mode(new_mode);
  std::string b;
  c.SerializeToString(&b);
  return b;
}

}  // namespace

TEST(Servo2EndToEnd, StartUpGoalsServicesBrowserAndStop) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  layBoard(board, 2);
  // The supply comes only once the early goal is sent, however slow the start on a busy machine.
  board.write(kSupply, "0\n");

  Program drive({KORVA_GIM_DRIVE, "--root", board.dir(), "--angle", "0.2"});
  ASSERT_TRUE(drive.waitFor("listening", 30s)) << drive.output();

  korva::sim::ListenerNode listener{"servo2_e2e_listener"};
  korva::sim::TopicListener<JointState> states{listener, kPrefix + "/joint/state", rclcpp::QoS(10)};
  auto position = [&] {
    const auto s = states.last();
    return s && !s->position.empty() ? s->position[0] : NAN;
  };
  auto reaches = [&](double target, std::chrono::milliseconds timeout) {
    return korva::sim::waitUntil([&] { return std::fabs(position() - target) < 0.05; }, timeout, 20ms);
  };

  Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV Servo2 Ready.", 60s)) << program.output();
  EXPECT_TRUE(program.waitFor("Korva Web Socket Servo 2 GUI Ready: 5520", 10s));

  // Before the drive is up: the torque choice is taken, the goal is not.
  EXPECT_NE(trigger("/setTorqueEnable").find("success=True, message='Servo set torque ON, Done'"), std::string::npos);
  publishGoal(1.0);
  ASSERT_TRUE(program.waitFor("Power is not connected!", 30s)) << program.output();
  board.write(kSupply, "49267\n");
  const auto powered = Clock::now();

  // Seen at the next once-a-second power check, then about 4.5 s of start-up pauses.
  ASSERT_TRUE(program.waitFor("Motor init done!", 60s)) << program.output() << drive.output();
  const auto init = Clock::now() - powered;
  EXPECT_GT(init, 4s);
  EXPECT_LT(init, 10s * korva::sim::kTimeScale);
  EXPECT_TRUE(program.waitFor("Zero Position: 0.2", 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_NEAR(position(), 0.0, 0.05) << "the early goal moved the joint";

  publishGoal(1.0);
  EXPECT_TRUE(reaches(1.0, 30s)) << position() << "\n" << program.output();

  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5520));
    auto status = [&] {
      DeviceServoStatus s;
      auto f = client.next(2s);
      EXPECT_TRUE(f && s.ParseFromString(f->data));
      return s;
    };
    const DeviceServoStatus first = status();
    EXPECT_EQ(first.mode(), 2u);
    EXPECT_EQ(first.torque_enable(), 1u);
    EXPECT_EQ(first.fault_code(), 0u);
    EXPECT_NEAR(first.joint_adc_0(), 24.0, 0.11);

    // The browser's middle of the position limits, then the joint let go.
    client.send(command("WEB", 0));
    EXPECT_TRUE(reaches(0.0, 30s)) << position();
    client.send(command("TorqueOFF"));
    // Pushes queued since the connect come first.
    bool off = false;
    for (auto end = Clock::now() + 5s; !off && Clock::now() < end;) off = status().torque_enable() == 0;
    EXPECT_TRUE(off);

    // A mode change rewrites node.mode only and restarts the unit through systemctl.
    const std::string before = board.read(kLaunch);
    client.send(command("setMode", 0, 3));
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] {
          return board.exists("/stub-calls.log") &&
                 board.read("/stub-calls.log").find("systemctl restart korva-nuv-servo2.service") != std::string::npos;
        },
        30s))
        << program.output();
    std::string expected = before;
    expected.replace(expected.find("  mode: 2"), 9, "  mode: 3");
    EXPECT_EQ(board.read(kLaunch), expected);
  }

  EXPECT_NE(trigger("/setZero").find("success=False, message=''"), std::string::npos);
  EXPECT_NE(trigger("/setTorqueDisable").find("success=True, message='Servo set torque OFF, Done'"),
            std::string::npos)
      << program.output();

  const size_t before = drive.output().size();
  program.signal(SIGTERM);
  const int end_status = program.wait(10s);
  ASSERT_NE(end_status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(end_status) && WEXITSTATUS(end_status) == SIGTERM) << end_status;
  EXPECT_TRUE(program.waitFor("NUV Received SIGTERM. Terminating...", 10s));
  EXPECT_TRUE(korva::sim::waitUntil([&] { return drive.output().find(kStop, before) != std::string::npos; }, 10s))
      << drive.output().substr(before);

}

// In velocity mode: a goal that is not a number never reaches the drive; when the supply drops
// and returns, the drive (stopped before its link closed) starts at 0.0 and is sent the
// standing goal again.
TEST(Servo2EndToEnd, NanNeverFramedAndStandingGoalSentAfterSupplyReturns) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  layBoard(board, 3);
  Program drive({KORVA_GIM_DRIVE, "--root", board.dir()});
  ASSERT_TRUE(drive.waitFor("listening", 30s)) << drive.output();
  Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Motor init done!", 60s)) << program.output() << drive.output();

  // Goals count from the loop's first pass on, which sends the first set-point after the two
  // zero set-points of the start-up.
  ASSERT_TRUE(korva::sim::waitUntil([&] { return velocities(drive.output(), 0).size() >= 3; }, 30s)) << drive.output();
  auto writer = std::make_shared<rclcpp::Node>("servo2_e2e_writer");
  auto send = [&](float value) {
    std_msgs::msg::Float32 goal;
    goal.data = value;
    ASSERT_TRUE(korva::sim::publishOnce(*writer, kPrefix + "/goal/velocity", goal));
  };
  send(NAN);
  EXPECT_TRUE(program.waitFor("Refused goal nan from /korva/servo2/id001/goal/velocity: not a finite number", 30s))
      << program.output();
  send(1.5f);
  EXPECT_TRUE(korva::sim::waitUntil(
      [&] {
        const auto v = velocities(drive.output(), 0);
        return !v.empty() && v.back() == 1.5f;
      },
      30s))
      << drive.output();

  const size_t before_loss = drive.output().size();
  board.write(kSupply, "0\n");
  EXPECT_TRUE(program.waitFor("Power is not connected!", 30s));
  EXPECT_TRUE(korva::sim::waitUntil([&] { return drive.output().find(kStop, before_loss) != std::string::npos; }, 10s))
      << drive.output().substr(before_loss);
  board.write(kSupply, "49267\n");
  EXPECT_TRUE(korva::sim::waitUntil([&] { return count(program.output(), "Motor init done!") == 2; }, 60s))
      << program.output();
  EXPECT_TRUE(korva::sim::waitUntil(
      [&] {
        const auto v = velocities(drive.output(), before_loss);
        return !v.empty() && v.back() == 1.5f;
      },
      30s))
      << drive.output().substr(before_loss);

  const auto sent = velocities(drive.output(), 0);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](float v) { return std::isnan(v); }), 0);
  program.signal(SIGTERM);
  EXPECT_NE(program.wait(10s), -1);
}

// Wheel mode with a goal streaming: an explicit torque-off (service or browser) stops the drive
// and holds it stopped, whatever the goals say, until an explicit torque-on.
TEST(Servo2EndToEnd, WheelTorqueOffHoldsUntilTorqueOn) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  layBoard(board, 5);
  Program drive({KORVA_GIM_DRIVE, "--root", board.dir()});
  ASSERT_TRUE(drive.waitFor("listening", 30s)) << drive.output();
  Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Motor init done!", 60s)) << program.output();

  korva::sim::ListenerNode listener{"servo2_wheel_listener"};
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/velocity", 10);
  std_msgs::msg::Float32 two;
  two.data = 2.0f;
  korva::sim::PublishEvery<std_msgs::msg::Float32> stream{goal, two, 50ms};
  // The drive runs from its last START until a STOP comes.
  auto running = [&] {
    const std::string out = drive.output();
    const size_t start = out.rfind("rx 1: 91"), stop = out.rfind(kStop);
    return start != std::string::npos && (stop == std::string::npos || stop < start);
  };

  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5520));
  const struct {
    const char* how;
    std::function<void()> off, on;
  } ways[] = {
      {"service", [&] { EXPECT_NE(trigger("/setTorqueDisable").find("success=True"), std::string::npos); },
       [&] { EXPECT_NE(trigger("/setTorqueEnable").find("success=True"), std::string::npos); }},
      {"browser", [&] { client.send(command("TorqueOFF")); }, [&] { client.send(command("TorqueON")); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    ASSERT_TRUE(korva::sim::waitUntil(running, 10s)) << drive.output();
    way.off();
    ASSERT_TRUE(korva::sim::waitUntil([&] { return !running(); }, 5s)) << drive.output();
    // The goals go on coming: a second and a half of them must not start the drive again.
    EXPECT_FALSE(korva::sim::waitUntil(running, 1500ms)) << drive.output();
    way.on();
  }
  EXPECT_TRUE(korva::sim::waitUntil(running, 10s)) << drive.output();
}

// Limits narrowed a second time while the joint runs: the way round is worked out afresh from
// where the joint is now and the new limits, up over pi, never down across the excluded zero.
TEST(Servo2EndToEnd, ChangedLimitsAreGoneRoundAfresh) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  constexpr double kPi = 3.141592653589793;
  korva::sim::BoardRoot board;
  layBoard(board, 2);
  const std::string file = "/opt/korva/config/current/servo2/1/12v/launch_param_plugin_position_control.yaml";
  std::string text = board.read(file);
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"limit_min", "2.0"}, {"limit_max", "3.0"}}) {
    const auto at = text.find("value: ", text.find("name: " + name));
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, text.find('\n', at) - at, "value: " + value);
  }
  board.write(file, text);

  Program drive({KORVA_GIM_DRIVE, "--root", board.dir()});
  ASSERT_TRUE(drive.waitFor("listening", 30s)) << drive.output();
  korva::sim::ListenerNode listener{"servo2_limits_listener"};
  korva::sim::TopicListener<JointState> states{listener, kPrefix + "/joint/state", rclcpp::QoS(10)};
  auto position = [&] {
    const auto s = states.last();
    return s && !s->position.empty() ? s->position[0] : NAN;
  };
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/position", 10);
  // Sends g until the joint is within 0.1 rad of it (either way round), noting how near it came
  // to the point avoid on the way.
  auto follow = [&](float g, double avoid, double& nearest) {
    std_msgs::msg::Float32 m;
    m.data = g;
    return korva::sim::waitUntil(
        [&] {
          goal->publish(m);
          const double p = position();
          if (std::isnan(p)) return false;
          nearest = std::min(nearest, std::fabs(std::remainder(p - avoid, 2 * kPi)));
          return std::fabs(std::remainder(p - g, 2 * kPi)) < 0.1;
        },
        30s, 10ms);
  };

  Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Motor init done!", 60s)) << program.output();
  EXPECT_NE(trigger("/setTorqueEnable").find("success=True"), std::string::npos);
  double unused = kPi;
  ASSERT_TRUE(follow(3.0f, 0.0, unused)) << position() << "\n" << program.output();

  auto parameters = std::make_shared<rclcpp::SyncParametersClient>(listener->shared_from_this(),
                                                                    "/korva_servo2_id001_nuv_srv2");
  ASSERT_TRUE(parameters->wait_for_service(10s));
  const auto set = parameters->set_parameters_atomically(
      {rclcpp::Parameter("limit_min", -3.0), rclcpp::Parameter("limit_max", -2.0)}, 10s);
  ASSERT_TRUE(set.successful) << set.reason;
  ASSERT_TRUE(program.waitFor("KRV Position Control Param Reload", 10s)) << program.output();

  double nearest = kPi;
  EXPECT_TRUE(follow(-2.5f, 0.0, nearest)) << position();
  EXPECT_GT(nearest, 0.2) << "went the long way, through the excluded arc";
}

// A limit accepted while a goal runs holds for it at once, the goal unchanged: in velocity and
// wheel mode the drive gets the limited set-point with no goal sent again, in position mode the
// joint leaves the standing goal for the limit.
TEST(Servo2EndToEnd, AnAcceptedLimitHoldsForTheRunningGoal) {
  const struct {
    int mode;
    float goal;
    const char* limit;
    double value;
    const char* reload;
  } cases[] = {
      {3, 5.0f, "limit_max", 1.0, "KRV Velocity Control Param Reload"},
      {5, -5.0f, "limit_min", -0.5, "KRV Velocity Control Param Reload"},
      {2, 1.0f, "limit_max", 0.5, "KRV Position Control Param Reload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(korva::sim::busyPort(5520), "");
    korva::sim::BoardRoot board;
    layBoard(board, c.mode);
    Program drive({KORVA_GIM_DRIVE, "--root", board.dir()});
    ASSERT_TRUE(drive.waitFor("listening", 30s)) << drive.output();
    korva::sim::ListenerNode listener{"servo2_limit_listener"};
    korva::sim::TopicListener<JointState> states{listener, kPrefix + "/joint/state", rclcpp::QoS(10)};
    auto position = [&] {
      const auto s = states.last();
      return s && !s->position.empty() ? s->position[0] : NAN;
    };
    const bool velocity = c.mode != 2;
    auto goal = listener->create_publisher<std_msgs::msg::Float32>(
        kPrefix + (velocity ? "/goal/velocity" : "/goal/position"), 10);
    Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
    ASSERT_TRUE(program.waitFor("Motor init done!", 60s)) << program.output();
    if (!velocity) {
      EXPECT_NE(trigger("/setTorqueEnable").find("success=True"), std::string::npos);
    }

    // The goal runs: the drive follows it.
    std_msgs::msg::Float32 g;
    g.data = c.goal;
    ASSERT_TRUE(korva::sim::waitUntil(
        [&] {
          goal->publish(g);
          if (!velocity) return std::fabs(position() - c.goal) < 0.05;
          const auto v = velocities(drive.output(), 0);
          return !v.empty() && v.back() == c.goal;
        },
        30s, 100ms))
        << drive.output();

    auto parameters = std::make_shared<rclcpp::SyncParametersClient>(listener->shared_from_this(),
                                                                      "/korva_servo2_id001_nuv_srv2");
    ASSERT_TRUE(parameters->wait_for_service(10s));
    const size_t from = drive.output().size();
    const auto set = parameters->set_parameters_atomically({rclcpp::Parameter(c.limit, c.value)}, 10s);
    ASSERT_TRUE(set.successful) << set.reason;
    ASSERT_TRUE(program.waitFor(c.reload, 10s)) << program.output();
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] {
          if (!velocity) return std::fabs(position() - c.value) < 0.05;
          const auto v = velocities(drive.output(), from);
          return !v.empty() && v.back() == static_cast<float>(c.value);
        },
        10s))
        << position() << "\n" << drive.output().substr(from);
    program.signal(SIGTERM);
    EXPECT_NE(program.wait(10s), -1);
  }
}

// A reload that would leave limit_min at or above limit_max is refused as the start refuses such
// a file, for the position and the velocity controller: the file stays as it was.
TEST(Servo2EndToEnd, LimitReloadThatEmptiesTheRangeIsRefused) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  for (const int mode : {2, 3}) {
    SCOPED_TRACE(mode);
    korva::sim::BoardRoot board;
    layBoard(board, mode);
    const std::string file = std::string("/opt/korva/config/current/servo2/1/12v/launch_param_plugin_") +
                             (mode == 2 ? "position" : "velocity") + "_control.yaml";
    const std::string before = board.read(file);
    Program drive({KORVA_GIM_DRIVE, "--root", board.dir()});
    ASSERT_TRUE(drive.waitFor("listening", 30s)) << drive.output();
    Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
    ASSERT_TRUE(program.waitFor("NUV Servo2 Ready.", 60s)) << program.output();
    for (const char* set : {"limit_min 50.0", "limit_max -50.0"}) {
      SCOPED_TRACE(set);
      std::vector<std::string> cmd{KORVA_ROS2_TOOL, "param", "set", "/korva_servo2_id001_nuv_srv2"};
      const std::string words = set;
      cmd.push_back(words.substr(0, words.find(' ')));
      cmd.push_back(words.substr(words.find(' ') + 1));
      Program tool(cmd);
      tool.wait(20s);
      EXPECT_NE(tool.output().find("Setting parameter failed: Invalid parameter. Check the limits: "
                                   "this->limit_min < this->limit_max failed. [ECODE: 5]"),
                std::string::npos)
          << tool.output();
    }
    EXPECT_EQ(board.read(file), before);
    program.signal(SIGTERM);
    EXPECT_NE(program.wait(10s), -1);
  }
}
