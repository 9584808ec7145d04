// The real program preloaded with the board simulator (an encoder that takes 100 us a read and
// a first-order motor behind the duty files): goals from another process move the joint, the
// torque services answer over DDS, a browser client drives it and changes the mode, silence
// in PWM mode stops the motors, and SIGTERM stops them while the loop holds the motor lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <chrono>
#include <atomic>
#include <cmath>
#include <functional>
#include <sstream>
#include <filesystem>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <rclcpp/parameter_client.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_srvs/srv/trigger.hpp>

#include "Main.pb.h"

using namespace std::chrono_literals;
using korva::sim::Clock;
using korva::sim::Program;
using korva::sim::TopicListener;
using korva::sim::waitUntil;
using sensor_msgs::msg::JointState;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const char* const kLaunch = "/opt/korva/config/current/servo/launch_config_servo.yaml";
const char* const kPrefix = "/korva/servo/id001";
const char* const kPosition12 = "/opt/korva/config/current/servo/1/12v/launch_param_plugin_position_control.yaml";
const int kMotors[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
constexpr double kPi = 3.141592653589793;

std::string duty(int chip, int channel) {
  return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
}

class ServoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(korva::sim::busyPort(5520), "");
    fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
    board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nservo\n");
    board.symlink("/proc", "/proc");
    board.mkdir("/opt/korva/log");
    board.write("/sim/board.yaml",
                "devices:\n"
                "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
                "  - kind: servo_plant\n    latency_us: 100\n    angle: 0.5\n");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
  }

  void setLaunchMode(int mode) {
    std::string text = board.read(kLaunch);
    const auto at = text.find("  mode: ");
    text.replace(at, text.find('\n', at) - at, "  mode: " + std::to_string(mode));
    board.write(kLaunch, text);
  }

  std::unique_ptr<Program> start() {
    auto p = std::make_unique<Program>(korva::sim::boardCommand({KORVA_SERVO_PROGRAM}));
    EXPECT_TRUE(p->waitFor("NUV Servo Ready. NUV Version [Silent / Timer / Break / Real-Time]: 3.4.0", 15s))
        << p->output();
    return p;
  }

  // The newest published position; NaN before the first.
  double position() {
    const auto s = states.last();
    return s && !s->position.empty() ? s->position[0] : std::nan("");
  }
  // Waits until the published position is within 0.05 rad of target.
  bool reaches(double target, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return std::fabs(position() - target) < 0.05; }, timeout);
  }

  std::pair<bool, std::string> trigger(const std::string& leaf) {
    auto client = listener->create_client<std_srvs::srv::Trigger>(std::string(kPrefix) + leaf);
    if (!client->wait_for_service(10s)) return {false, "no service"};
    auto future = client->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>());
    if (future.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
    auto r = future.get();
    return {r->success, r->message};
  }

  void publish(const std::string& leaf, double value) {
    Program tool({KORVA_ROS2_TOOL, "topic", "pub", std::string(kPrefix) + leaf, "std_msgs/msg/Float32",
                  "{data: " + std::to_string(value) + "}", "--once"});
    const int status = tool.wait(20s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool.output();
  }

  std::string motorA() { return board.read(duty(0, 2)); }

  // Motor m's drive: channel A minus channel B.
  long drive(int m) {
    return std::stol(board.read(duty(kMotors[m][0], kMotors[m][1]))) -
           std::stol(board.read(duty(kMotors[m][0], kMotors[m][2])));
  }
  long largestDrive() {
    long most = 0;
    for (int m = 0; m < 4; ++m) most = std::max(most, std::labs(drive(m)));
    return most;
  }
  long period() { return std::stol(board.read("/sys/class/pwm/pwmchip0/pwm0/period")); }
  // The plant's joint starts at angle (rad).
  void plantAt(double angle) {
    board.write("/sim/board.yaml",
                "devices:\n"
                "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
                "  - kind: servo_plant\n    latency_us: 100\n    angle: " +
                    std::to_string(angle) + "\n");
  }
  // Sets a controller file's entry by name ("limit_min") to value.
  void setControllerValue(const std::string& file, const std::string& name, double value) {
    YAML::Node tree = YAML::Load(board.read(file));
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (it->second["name"].as<std::string>() == name) it->second["value"] = value;
    }
    YAML::Emitter out;
    out << tree;
    board.write(file, out.c_str());
  }

  bool dutyBecomes(const std::string& value, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return motorA() == value; }, timeout, 5ms);
  }

  korva::sim::BoardRoot board;
  korva::sim::ListenerNode listener{"servo_e2e_listener"};
  TopicListener<JointState> states{listener, std::string(kPrefix) + "/joint/state", rclcpp::QoS(10)};
};

DeviceServoCommand command(const std::string& word, int64_t value = 0, int new_mode = 0) {
  DeviceServoCommand c;
  c.set_command(word);
  c.set_command_value(static_cast<uint64_t>(value));
  if (new_mode) c.mutable_new_status()->set_mode(static_cast<uint64_t>(new_mode));
  return c;
}

std::string bytes(const DeviceServoCommand& c) {
  std::string b;
  c.SerializeToString(&b);
  return b;
}

}  // namespace

TEST_F(ServoEndToEnd, PositionGoalsServicesBrowserAndStop) {
  auto program = start();
  ASSERT_TRUE(program->waitFor("Korva Web Socket Servo GUI Ready: 5520", 10s));
  // The position goal starts where the joint is; the torque is off.
  ASSERT_TRUE(reaches(0.5, 30s)) << program->output();

  EXPECT_EQ(trigger("/setTorqueEnable"), std::make_pair(true, std::string("Servo set torque ON, Done")));
  publish("/goal/position", 1.5);
  EXPECT_TRUE(reaches(1.5, 30s)) << position();

  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5520));
    // The status period, from the median of many gaps: a loaded machine holds a frame back now and
    // then (the next ones come close behind it) or makes the program's timer skip a turn.
    std::vector<Clock::time_point> at;
    for (int i = 0; i < 51; ++i) {
      auto f = client.next(10s);
      ASSERT_TRUE(f);
      DeviceServoStatus s;
      ASSERT_TRUE(s.ParseFromString(f->data));
      EXPECT_EQ(s.mode(), 2u);
      EXPECT_EQ(s.torque_enable(), 1u);
      EXPECT_EQ(s.pd_mode(), 1u);
      EXPECT_NEAR(s.joint_adc_1(), 5.0, 0.11);  // the simulated 5 V supply, smoothed
      at.push_back(f->at);
    }
    const auto period = korva::sim::medianGap(at, 1);
    EXPECT_GT(period, 30ms);
    EXPECT_LT(period, 55ms);

    // The browser drives: the middle of the position limits, then a goal topic is ignored.
    client.send(bytes(command("WEB", 0)));
    EXPECT_TRUE(reaches(0.0, 30s)) << position();
    publish("/goal/position", 1.0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(reaches(0.0, 100ms)) << position();

    // A mode change rewrites node.mode only and restarts the unit through systemctl.
    const std::string before = board.read(kLaunch);
    client.send(bytes(command("setMode", 0, 3)));
    EXPECT_TRUE(waitUntil(
        [&] {
          return board.exists("/stub-calls.log") &&
                 board.read("/stub-calls.log").find("systemctl restart korva-nuv-servo.service") != std::string::npos;
        },
        30s));
    std::string expected = before;
    expected.replace(expected.find("  mode: 2"), 9, "  mode: 3");
    EXPECT_EQ(board.read(kLaunch), expected);
  }

  // With the torque on (the loop holds the motor lock through each 100 us read), SIGTERM still
  // writes zero to every duty file and ends with 15.
  EXPECT_EQ(motorA(), "1");  // holding at the goal: both channels on, a brake
  program->signal(SIGTERM);
  const int status = program->wait(30s);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  const std::string out = program->output();
  const auto received = out.find("NUV Received SIGTERM. Terminating...\n");
  ASSERT_NE(received, std::string::npos) << out;
  EXPECT_NE(out.find("EMS Safety Stop 2\n", received), std::string::npos);
  for (const auto& motor : kMotors) {
    for (int ch : {motor[1], motor[2]}) EXPECT_EQ(board.read(duty(motor[0], ch)), "0") << duty(motor[0], ch);
  }
}

// Goals at the factory limits, 0.0016 rad from the encoder's fold at pi: every overshoot crosses
// the fold, and the joint must still settle there rather than be driven round the circle.
TEST_F(ServoEndToEnd, GoalsAtTheLimitsSettle) {
  auto program = start();
  ASSERT_TRUE(reaches(0.5, 5s)) << program->output();
  ASSERT_TRUE(trigger("/setTorqueEnable").first);
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(std::string(kPrefix) + "/goal/position", 10);
  const long period = std::stol(board.read("/sys/class/pwm/pwmchip0/pwm0/period"));
  auto drive = [&] {
    return std::labs(std::stol(board.read(duty(kMotors[0][0], kMotors[0][1]))) -
                     std::stol(board.read(duty(kMotors[0][0], kMotors[0][2]))));
  };
  for (const float target : {3.14f, -3.14f}) {
    SCOPED_TRACE(target);
    // Around the circle: the published angle may be either side of the fold.
    auto off = [&] { return std::fabs(std::remainder(position() - target, 2 * M_PI)); };
    std_msgs::msg::Float32 g;
    g.data = target;
    ASSERT_TRUE(waitUntil(
        [&] {
          goal->publish(g);
          return off() < 0.05;
        },
        10s, 100ms))
        << position();
    int full_drive = 0;
    double worst = 0;
    for (const auto end = Clock::now() + 1500ms; Clock::now() < end;) {
      worst = std::max(worst, off());
      full_drive += drive() > period / 2;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(worst, 0.1);
    EXPECT_EQ(full_drive, 0);
  }
}

TEST_F(ServoEndToEnd, PwmSilenceTripsWatchdogOnceAndTorqueServices) {
  setLaunchMode(1);
  auto program = start();
  EXPECT_EQ(trigger("/setTorqueEnable"), std::make_pair(true, std::string("Servo set torque ON, Done")));
  for (int round = 0; round < 2; ++round) {
    // Watched while the tool still runs: the watchdog may stop the motors before it has exited.
    Program tool({KORVA_ROS2_TOOL, "topic", "pub", std::string(kPrefix) + "/pwm", "std_msgs/msg/Float32",
                  "{data: 0.5}", "--once"});
    ASSERT_TRUE(dutyBecomes("9500", 20s)) << motorA() << tool.output();
    // One interval (500 ms) without a command: the motors stop, and stay stopped.
    const auto sent = Clock::now();
    ASSERT_TRUE(dutyBecomes("0", 1500ms)) << motorA();
    EXPECT_GT(Clock::now() - sent, 300ms);
    const int tool_status = tool.wait(20s);
    ASSERT_TRUE(WIFEXITED(tool_status) && WEXITSTATUS(tool_status) == 0) << tool.output();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(motorA(), "0");
  }
  EXPECT_EQ(trigger("/setTorqueDisable"), std::make_pair(true, std::string("Servo set torque OFF, Done")));
  program->signal(SIGINT);
  const int status = program->wait(5s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGINT);
  EXPECT_TRUE(program->waitFor("NUV Received SIGINT (Ctrl+C). Terminating...", 1s));
}

// A zero file that is a link leading nowhere (a partition not mounted) is kept beside the new
// zero file as the link it was, and the log says so.
TEST_F(ServoEndToEnd, DanglingZeroLinkIsSetAside) {
  const std::string zero = "/opt/korva/config/permanent/actuator-zero";
  const std::string target = board.dir() + "/data/not-mounted/actuator-zero";
  board.symlink(zero, target);
  auto program = start();
  EXPECT_EQ(board.read(zero), "0");
  EXPECT_FALSE(fs::is_symlink(board.path(zero)));
  ASSERT_TRUE(fs::is_symlink(board.path(zero + ".rejected")));
  EXPECT_EQ(fs::read_symlink(board.path(zero + ".rejected")), target);
  EXPECT_NE(board.read("/opt/korva/log/nuv_srv.txt")
                .find("zero file " + zero + " cannot be read; set aside as " + zero + ".rejected, 0 written"),
            std::string::npos)
      << board.read("/opt/korva/log/nuv_srv.txt");
  program->signal(SIGTERM);
  EXPECT_NE(program->wait(10s), -1) << "still running";
}

// Trajectory mode holds the joint where it is until the first goal, as position mode does: at
// start, at a start in the mode after a restart, and when the torque comes on with no goal sent.
TEST_F(ServoEndToEnd, TrajectoryModeHoldsUntilTheFirstGoal) {
  setLaunchMode(4);
  plantAt(2.0);
  auto program = start();
  ASSERT_TRUE(reaches(2.0, 10s)) << program->output();
  ASSERT_TRUE(trigger("/setTorqueEnable").first);
  double worst = 0;
  long most = 0;
  for (const auto end = Clock::now() + 1500ms; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    worst = std::max(worst, std::fabs(position() - 2.0));
    most = std::max(most, largestDrive());
  }
  EXPECT_LT(worst, 0.05);
  EXPECT_LT(most, period() / 4);
  publish("/goal/position", 1.0);
  EXPECT_TRUE(reaches(1.0, 10s)) << position();
}

// Limits narrower than the circle: the joint goes the way that stays inside them, not the short
// way across pi where its end stops are.
TEST_F(ServoEndToEnd, NarrowLimitsAreNeverLeftOnTheWayToAGoal) {
  setControllerValue(kPosition12, "limit_min", -2.0);
  setControllerValue(kPosition12, "limit_max", 2.0);
  plantAt(1.88);
  auto program = start();
  ASSERT_TRUE(reaches(1.88, 10s)) << program->output();
  ASSERT_TRUE(trigger("/setTorqueEnable").first);
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(std::string(kPrefix) + "/goal/position", 10);
  std_msgs::msg::Float32 g;
  g.data = -1.9f;
  double widest = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        goal->publish(g);
        widest = std::max(widest, std::fabs(position()));
        return std::fabs(position() + 1.9) < 0.05;
      },
      10s, 10ms))
      << position();
  EXPECT_LT(widest, 2.1);
}

// Limits changed while the joint runs: the way round is worked out afresh from where the joint
// is now and the new limits, never from where it was seen under the old ones.
TEST_F(ServoEndToEnd, ChangedLimitsAreGoneRoundAfresh) {
  const struct {
    const char* name;
    double lo, hi;      // in the file at the start
    double start;       // where the joint rests
    double lo2, hi2;    // set at once while it runs
    double goal;
    double never_near;  // a point of the excluded arc the joint must not pass
  } cases[] = {
      {"second narrowing, up over pi", 2.0, 3.0, 3.0, -3.0, -2.0, -2.5, 0.0},
      {"narrowed from the far side, up across zero", 3.5, 4.0, -2.79, -1.0, 1.0, 0.0, kPi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setControllerValue(kPosition12, "limit_min", c.lo);
    setControllerValue(kPosition12, "limit_max", c.hi);
    plantAt(c.start < 0 ? c.start + 2 * kPi : c.start);
    auto program = start();
    ASSERT_TRUE(reaches(c.start, 10s)) << program->output();
    ASSERT_TRUE(trigger("/setTorqueEnable").first);
    auto goal = listener->create_publisher<std_msgs::msg::Float32>(std::string(kPrefix) + "/goal/position", 10);
    std_msgs::msg::Float32 g;
    g.data = static_cast<float>(c.start);
    for (const auto end = Clock::now() + 300ms; Clock::now() < end; std::this_thread::sleep_for(20ms)) goal->publish(g);

    auto parameters = std::make_shared<rclcpp::SyncParametersClient>(listener->shared_from_this(),
                                                                      "/korva_servo_id001_nuv_srv");
    ASSERT_TRUE(parameters->wait_for_service(10s));
    const auto set = parameters->set_parameters_atomically(
        {rclcpp::Parameter("limit_min", c.lo2), rclcpp::Parameter("limit_max", c.hi2)}, 10s);
    ASSERT_TRUE(set.successful) << set.reason;
    const std::string reload = "KRV Position Control Param Reload";
    ASSERT_TRUE(program->waitFor(reload, 10s)) << program->output();

    g.data = static_cast<float>(c.goal);
    double nearest = kPi;
    EXPECT_TRUE(waitUntil(
        [&] {
          goal->publish(g);
          const double p = position();
          if (!std::isnan(p)) nearest = std::min(nearest, std::fabs(std::remainder(p - c.never_near, 2 * kPi)));
          return std::fabs(std::remainder(p - c.goal, 2 * kPi)) < 0.05;
        },
        15s, 10ms))
        << position();
    EXPECT_GT(nearest, 0.2) << "went the long way, through the excluded arc";
    program->signal(SIGTERM);
    EXPECT_NE(program->wait(10s), -1);
  }
}

// A reload that would leave limit_min at or above limit_max is refused as the start refuses such
// a file: the file, the limits and the joint stay as they were.
TEST_F(ServoEndToEnd, LimitReloadThatEmptiesTheRangeIsRefused) {
  auto program = start();
  ASSERT_TRUE(reaches(0.5, 10s)) << program->output();
  ASSERT_TRUE(trigger("/setTorqueEnable").first);
  publish("/goal/position", 1.0);
  ASSERT_TRUE(reaches(1.0, 10s)) << position();
  const std::string file = board.read(kPosition12);
  for (const char* set : {"limit_min 4.0", "limit_min 5.0", "limit_max -5.0"}) {
    SCOPED_TRACE(set);
    std::vector<std::string> cmd{KORVA_ROS2_TOOL, "param", "set", "/korva_servo_id001_nuv_srv"};
    std::istringstream words(set);
    for (std::string w; words >> w;) cmd.push_back(w);
    Program tool(cmd);
    tool.wait(20s);
    EXPECT_NE(tool.output().find("Setting parameter failed: Invalid parameter. Check the limits: "
                                 "this->limit_min < this->limit_max failed. [ECODE: 5]"),
              std::string::npos)
        << tool.output();
  }
  // Past the reload delay: nothing moved.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(reaches(1.0, 100ms)) << position();
  EXPECT_EQ(board.read(kPosition12), file);
  EXPECT_LT(largestDrive(), period() / 4);
}

// Wheel mode with a goal streaming: an explicit torque-off (service or browser) holds until an
// explicit torque-on; the goals alone do not bring the torque back.
TEST_F(ServoEndToEnd, WheelTorqueOffHoldsWhileGoalsStream) {
  setLaunchMode(5);
  auto program = start();
  ASSERT_TRUE(program->waitFor("Korva Web Socket Servo GUI Ready: 5520", 10s));
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(std::string(kPrefix) + "/goal/velocity", 10);
  std_msgs::msg::Float32 two;
  two.data = 2.0f;
  korva::sim::PublishEvery<std_msgs::msg::Float32> stream{goal, two, 100ms};
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5520));
  const struct {
    const char* name;
    std::function<void()> off, on;
  } ways[] = {
      {"service", [&] { EXPECT_TRUE(trigger("/setTorqueDisable").first); },
       [&] { EXPECT_TRUE(trigger("/setTorqueEnable").first); }},
      {"browser", [&] { client.send(bytes(command("TorqueOFF"))); }, [&] { client.send(bytes(command("TorqueON"))); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_TRUE(waitUntil([&] { return largestDrive() > 0; }, 10s)) << largestDrive();
    way.off();
    EXPECT_TRUE(waitUntil([&] { return largestDrive() == 0; }, 2s)) << largestDrive();
    long most = 0;
    for (const auto end = Clock::now() + 1500ms; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      most = std::max(most, largestDrive());
    }
    EXPECT_EQ(most, 0);
    way.on();
  }
  EXPECT_TRUE(waitUntil([&] { return largestDrive() > 0; }, 10s)) << largestDrive();
}

// The watchdog keeps the hardware section's period: the parameter file's safety_interval, the
// start-up declarations and later parameter sets leave it alone, and a set reloads only when it
// changes a value.
TEST_F(ServoEndToEnd, WatchdogKeepsTheHardwarePeriod) {
  setLaunchMode(5);
  {
    std::string text = board.read(kLaunch);
    const auto at = text.find("safety_interval: 500");
    text.replace(at, 20, "safety_interval: 300");
    board.write(kLaunch, text);
    const std::string params = "/opt/korva/config/current/servo/1/launch_param_servo.yaml";
    YAML::Node tree = YAML::Load(board.read(params));
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (it->second["name"].as<std::string>() == "safety_interval") it->second["value"] = 5000;
    }
    YAML::Emitter out;
    out << tree;
    board.write(params, out.c_str());
  }
  auto program = start();
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(std::string(kPrefix) + "/goal/velocity", 10);
  auto parameters =
      std::make_shared<rclcpp::SyncParametersClient>(listener->shared_from_this(), "/korva_servo_id001_nuv_srv");
  ASSERT_TRUE(parameters->wait_for_service(10s));
  // Drives for a while (past the start-up reload a counted declaration would cause), then the
  // goals end: the motors must stop within the hardware's 300 ms, with room for a busy machine.
  auto stopsAfterSilence = [&] {
    std_msgs::msg::Float32 two;
    two.data = 2.0f;
    {
      korva::sim::PublishEvery<std_msgs::msg::Float32> stream{goal, two, 100ms};
      EXPECT_TRUE(waitUntil([&] { return largestDrive() > 0; }, 10s)) << largestDrive();
      for (const auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      }
    }
    const auto silent = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return largestDrive() == 0; }, 5s));
    return Clock::now() - silent;
  };
  auto reloads = [&] {
    const std::string out = program->output();
    std::size_t n = 0;
    for (auto at = out.find("ACTNODE Param Reload"); at != std::string::npos; at = out.find("ACTNODE Param Reload", at + 1)) ++n;
    return n;
  };
  EXPECT_LT(stopsAfterSilence(), 1500ms);
  EXPECT_EQ(reloads(), 0u) << "the start-up declarations reloaded";

  ASSERT_TRUE(parameters->set_parameters({rclcpp::Parameter("safety_interval", 5000)}, 10s)[0].successful);
  EXPECT_LT(stopsAfterSilence(), 1500ms);
  EXPECT_EQ(reloads(), 0u) << "a set to the value held reloaded";

  ASSERT_TRUE(parameters->set_parameters({rclcpp::Parameter("safety_interval", 4000)}, 10s)[0].successful);
  ASSERT_TRUE(program->waitFor("ACTNODE Param Reload", 10s)) << program->output();
  EXPECT_LT(stopsAfterSilence(), 1500ms);
  program->signal(SIGTERM);
  EXPECT_NE(program->wait(10s), -1);
}

// A zero makes where the joint rests its 0, and the joint stays there: no hold point, goal,
// buffered goal or controller state from the old frame drives it back. Position and trajectory
// modes, the zero service and the browser's, the torque on before the zero or after it.
TEST_F(ServoEndToEnd, ZeroHoldsTheJointWhereItIs) {
  const struct {
    int mode;
    bool browser;
    bool torque_first;
  } cases[] = {{2, false, true}, {2, false, false}, {2, true, true}, {4, false, true}, {4, true, false}, {4, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.browser ? ", browser" : ", service") +
                 (c.torque_first ? ", torque on first" : ", torque on after"));
    setLaunchMode(c.mode);
    plantAt(0.5);
    board.write("/opt/korva/config/permanent/actuator-zero", "0");
    auto program = start();
    ASSERT_TRUE(reaches(0.5, 10s)) << program->output();
    ASSERT_TRUE(program->waitFor("Korva Web Socket Servo GUI Ready: 5520", 10s));
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5520));
    if (c.torque_first) {
      ASSERT_TRUE(trigger("/setTorqueEnable").first);
    }
    if (c.browser) {
      client.send(bytes(command("setZero")));
    } else {
      EXPECT_EQ(trigger("/setZero"), std::make_pair(true, std::string("Servo set zero position, Done")));
    }
    ASSERT_TRUE(reaches(0.0, 10s)) << position();
    // Every state from here on.
    const std::size_t from = states.count();
    if (!c.torque_first) {
      ASSERT_TRUE(trigger("/setTorqueEnable").first);
    }
    for (const auto end = Clock::now() + 1500ms; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    }
    const auto after = states.messages();
    double worst = 0;
    for (std::size_t i = from; i < after.size(); ++i) {
      if (!after[i].position.empty()) worst = std::max(worst, std::fabs(after[i].position[0]));
    }
    EXPECT_GT(after.size(), from + 10);
    EXPECT_LT(worst, 0.05);
    // Goals still work, in the new frame.
    publish("/goal/position", 0.3);
    EXPECT_TRUE(reaches(0.3, 10s)) << position();
    program->signal(SIGTERM);
    EXPECT_NE(program->wait(10s), -1);
  }
}
