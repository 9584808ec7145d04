// The real program on the simulated board while its CAN bus fails (the board simulator's faults
// file): the drive stops answering, the link goes to its fault state and the torque-off service
// says the STOP frame never left; the link starts over once the supply has been off and on.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

#include "drive_log.hpp"

using namespace std::chrono_literals;
using servo2_test::velocities;
using korva::sim::Program;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kPrefix = "/korva/servo2/id001";
const std::string kSupply = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";

// The servo2 board with its supply on (49267 counts: 24 V) and "can0" on the drive simulator.
void layOut(korva::sim::BoardRoot& board) {
  korva::sim::layDeviceBoard(board, "servo2", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  for (int i = 0; i < 20; ++i) {
    board.write("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(i) + "_raw", i == 0 ? "49267\n" : "0\n");
  }
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/gim.sock\n");
}

const std::string kStop = "rx 1: 92 00 00 00 00 00 00 00";

// The launch mode (2 position, 3 velocity, 4 trajectory) and the start-up torque choice.
void configure(korva::sim::BoardRoot& board, int mode, bool startup_torque) {
  const std::string launch_file = "/opt/korva/config/current/servo2/launch_config_servo2.yaml";
  std::string launch = board.read(launch_file);
  const auto at = launch.find("  mode: ");
  launch.replace(at, launch.find('\n', at) - at, "  mode: " + std::to_string(mode));
  board.write(launch_file, launch);
  const std::string params_file = "/opt/korva/config/current/servo2/1/launch_param_servo2.yaml";
  std::string params = board.read(params_file);
  const auto torque = params.find("value: false", params.find("name: startup_torque_enable"));
  params.replace(torque, 12, startup_torque ? "value: true" : "value: false");
  board.write(params_file, params);
}

// The board, the drive simulator (with options) and the program, up to its first start-up.
struct Servo2Run {
  korva::sim::BoardRoot board;
  korva::sim::ListenerNode listener{"servo2_faults_listener"};
  std::unique_ptr<Program> drive, program;

  // mode 0 keeps the factory launch mode (position).
  void start(std::vector<std::string> drive_options = {}, int mode = 0, bool startup_torque = false) {
    layOut(board);
    if (mode != 0) configure(board, mode, startup_torque);
    std::vector<std::string> command{KORVA_GIM_DRIVE, "--root", board.dir()};
    command.insert(command.end(), drive_options.begin(), drive_options.end());
    drive = std::make_unique<Program>(command);
    ASSERT_TRUE(drive->waitFor("listening", 5s)) << drive->output();
    program = std::make_unique<Program>(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
    ASSERT_TRUE(program->waitFor("Motor init done!", 30s)) << program->output();
  }
};

}  // namespace

TEST(Servo2Faults, CanFailureLatchesTheFaultUntilThePowerReturns) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  Servo2Run run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  auto& board = run.board;
  auto& listener = run.listener;
  auto& program = *run.program;

  board.write("/sim/faults", "can0 fail\n");
  // 255 when the fault query fails first, 100 when a velocity or torque frame does.
  EXPECT_TRUE(program.waitFor("Fault error in motor with code: ", 5s)) << program.output();
  EXPECT_TRUE(program.waitFor("Power or communication problem, please restart the motoro power...", 5s));
  EXPECT_EQ(korva::sim::trigger(listener, kPrefix + "/setTorqueDisable"),
            std::make_pair(false, std::string("Servo set torque OFF, FAILED: Failed to send STOP frame")));

  // The bus works again but the fault holds, as on the board, until the supply goes and comes.
  // Two more passes of the once-a-second check take up to about 5 s: the one that reopens the
  // socket pauses 2 s in the start-up of the bus.
  board.write("/sim/faults", "");
  const size_t latched = korva::sim::occurrences(program.output(), "Power or communication problem");
  EXPECT_TRUE(korva::sim::waitUntil(
      [&] { return korva::sim::occurrences(program.output(), "Power or communication problem") >= latched + 2; }, 15s))
      << program.output();
  board.write(kSupply, "0\n");
  EXPECT_TRUE(program.waitFor("Power is not connected!", 5s)) << program.output();
  board.write(kSupply, "49267\n");
  EXPECT_TRUE(
      korva::sim::waitUntil([&] { return korva::sim::occurrences(program.output(), "Motor init done!") == 2; }, 15s))
      << program.output();
  EXPECT_EQ(korva::sim::trigger(listener, kPrefix + "/setTorqueDisable"),
            std::make_pair(true, std::string("Servo set torque OFF, Done")));
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The drive runs when the bus fails: once the bus works again it gets its STOP, and every later
// stop reaches it, though the link keeps its fault state until the supply goes.
TEST(Servo2Faults, AfterABusOutageTheStopReachesTheDrive) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  Servo2Run run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  auto& board = run.board;
  auto& listener = run.listener;
  auto& drive = *run.drive;
  auto& program = *run.program;
  ASSERT_TRUE(korva::sim::trigger(listener, kPrefix + "/setTorqueEnable").first);
  ASSERT_TRUE(drive.waitFor("rx 1: 91", 5s));

  board.write("/sim/faults", "can0 fail\n");
  ASSERT_TRUE(program.waitFor("Power or communication problem, please restart the motoro power...", 10s))
      << program.output();
  const size_t stops = korva::sim::occurrences(drive.output(), kStop);
  board.write("/sim/faults", "");
  EXPECT_TRUE(korva::sim::waitUntil([&] { return korva::sim::occurrences(drive.output(), kStop) > stops; }, 10s))
      << drive.output();
  EXPECT_EQ(korva::sim::trigger(listener, kPrefix + "/setTorqueDisable"),
            std::make_pair(true, std::string("Servo set torque OFF, Done")));
  const size_t later = korva::sim::occurrences(drive.output(), kStop);
  program.signal(SIGTERM);
  EXPECT_EQ(korva::sim::exitCode(program.wait(5s)), SIGTERM) << program.output();
  EXPECT_TRUE(korva::sim::waitUntil([&] { return korva::sim::occurrences(drive.output(), kStop) > later; }, 2s))
      << drive.output();
}

// A supply dip, and the start-up after it: with the torque off the shaft must not run what the
// drive was last sent, and a standing position goal means the same shaft position as before.
TEST(Servo2Faults, StartUpAfterASupplyDipLeavesTheShaftWhereItWas) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  Servo2Run run;
  ASSERT_NO_FATAL_FAILURE(run.start({"--angle", "0.2"}));
  auto& board = run.board;
  auto& listener = run.listener;
  auto& program = *run.program;
  korva::sim::TopicListener<sensor_msgs::msg::JointState> states{listener, kPrefix + "/joint/state", rclcpp::QoS(10)};
  auto goal = listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/position", 10);
  auto position = [&] {
    const auto s = states.last();
    return s && !s->position.empty() ? s->position[0] : std::nan("");
  };
  ASSERT_TRUE(korva::sim::trigger(listener, kPrefix + "/setTorqueEnable").first);
  std_msgs::msg::Float32 g;
  g.data = 1.0f;
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        goal->publish(g);
        return std::fabs(position() - 1.0) < 0.05;
      },
      15s, 100ms))
      << position();
  ASSERT_TRUE(states.waitCount(states.count() + 50, 5s));
  const double settled = position();

  // The supply-off line comes once a second: a test slow to answer it sees it more than once.
  auto dip = [&] {
    const size_t off = korva::sim::occurrences(program.output(), "Power is not connected!");
    const size_t up = korva::sim::occurrences(program.output(), "Motor init done!");
    board.write(kSupply, "0\n");
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] { return korva::sim::occurrences(program.output(), "Power is not connected!") > off; }, 5s))
        << program.output();
    board.write(kSupply, "49267\n");
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] { return korva::sim::occurrences(program.output(), "Motor init done!") > up; }, 20s))
        << program.output();
  };
  // Torque on, the goal standing: after the start-up the shaft holds where the goal had it.
  dip();
  ASSERT_TRUE(states.waitCount(states.count() + 100, 5s));
  EXPECT_NEAR(position(), settled, 0.05);

  // Torque off while the drive runs towards a far goal: after the start-up it does not move on.
  g.data = -3.0f;
  goal->publish(g);
  ASSERT_TRUE(korva::sim::waitUntil([&] { return position() < 0.5; }, 5s)) << position();
  ASSERT_TRUE(korva::sim::trigger(listener, kPrefix + "/setTorqueDisable").first);
  ASSERT_TRUE(states.waitCount(states.count() + 20, 5s));
  const double held = position();
  dip();
  ASSERT_TRUE(states.waitCount(states.count() + 100, 5s));
  EXPECT_NEAR(position(), held, 0.05);
}

// The zero is read during the start-up: a drive that does not answer then has given no zero.
// The start-up is tried again until it reads one, and until the first goal the joint holds
// where it is: no set-point but 0 reaches the drive, whether the torque is on from the start or
// switched on later, in position and trajectory mode.
TEST(Servo2Faults, NoZeroReadDrivesNothingAndTheJointHoldsUntilTheFirstGoal) {
  const struct {
    const char* what;
    int mode;
    bool startup_torque;
  } cases[] = {
      {"position, torque on at start", 2, true},
      {"trajectory, torque on at start", 4, true},
      {"position, torque switched on", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(korva::sim::busyPort(5520), "");
    Servo2Run run;
    ASSERT_NO_FATAL_FAILURE(run.start({"--angle", "0.2", "--unanswered-angles", "1"}, c.mode, c.startup_torque));
    auto& drive = *run.drive;
    auto& program = *run.program;
    EXPECT_NE(program.output().find("Zero position not read"), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("Zero Position: 0.2"), std::string::npos) << program.output();
    if (!c.startup_torque) {
      const size_t starts = korva::sim::occurrences(drive.output(), "rx 1: 91");
      ASSERT_TRUE(korva::sim::trigger(run.listener, kPrefix + "/setTorqueEnable").first);
      ASSERT_TRUE(korva::sim::waitUntil(
          [&] { return korva::sim::occurrences(drive.output(), "rx 1: 91") > starts; }, 5s))
          << drive.output();
    }
    // A second of passes with the torque on and no goal: from the start on, every set-point is 0.
    const size_t from = drive.output().size();
    ASSERT_TRUE(korva::sim::waitUntil(
        [&] { return korva::sim::occurrences(drive.output().substr(from), "rx 1: B4") >= 100; }, 10s));
    std::vector<float> driven;
    for (float v : velocities(drive.output(), 0)) {
      if (v != 0.0f) driven.push_back(v);
    }
    EXPECT_TRUE(driven.empty()) << driven.size() << " set-points, the first " << driven.front();

    // The first goal is followed.
    auto goal = run.listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/position", 10);
    std_msgs::msg::Float32 g;
    g.data = 0.5f;
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] {
          goal->publish(g);
          const auto v = velocities(drive.output(), from);
          return !v.empty() && v.back() > 0.0f;
        },
        10s, 100ms))
        << drive.output().substr(from);
  }
}

// A burst of refused writes (the transmit queue full for a moment) delays frames; it loses none
// and raises no fault: the drive goes on being queried and driven.
TEST(Servo2Faults, ABurstOfAFullTransmitQueueRaisesNoFault) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  Servo2Run run;
  ASSERT_NO_FATAL_FAILURE(run.start({}, 3));
  auto& drive = *run.drive;
  auto& program = *run.program;
  auto goal = run.listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/velocity", 10);
  std_msgs::msg::Float32 g;
  g.data = 0.5f;
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        goal->publish(g);
        const auto v = velocities(drive.output(), 0);
        return !v.empty() && v.back() == 0.5f;
      },
      10s, 100ms))
      << drive.output();
  for (int burst : {1, 20, 100}) {
    SCOPED_TRACE(burst);
    run.board.write("/sim/faults", "can0 enobufs " + std::to_string(burst) + "\n");
    // Three seconds of passes: the faults file has long been read and the burst met.
    const size_t queries = korva::sim::occurrences(drive.output(), "rx 1: B2");
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] { return korva::sim::occurrences(drive.output(), "rx 1: B2") >= queries + 300; }, 20s))
        << program.output();
    EXPECT_EQ(program.output().find("Fault error in motor"), std::string::npos) << program.output();
  }
  // A set-point changed after the bursts still reaches the drive.
  g.data = -0.25f;
  const size_t from = drive.output().size();
  EXPECT_TRUE(korva::sim::waitUntil(
      [&] {
        goal->publish(g);
        const auto v = velocities(drive.output(), from);
        return !v.empty() && v.back() == -0.25f;
      },
      10s, 100ms))
      << drive.output().substr(from);
}

// A joint state carries the time of the drive's reply its position came from: while the bus
// fails or is slow, the states published between two replies repeat the last one, stamp and
// all, rather than a fresh stamp on a position nobody read.
TEST(Servo2Faults, JointStatesCarryTheTimeOfTheReplyTheyHold) {
  for (const char* fault : {"can0 fail", "can0 slow 200"}) {
    SCOPED_TRACE(fault);
    ASSERT_EQ(korva::sim::busyPort(5520), "");
    Servo2Run run;
    ASSERT_NO_FATAL_FAILURE(run.start({}, 3, true));
    korva::sim::TopicListener<sensor_msgs::msg::JointState> states{run.listener, kPrefix + "/joint/state",
                                                                   rclcpp::QoS(10)};
    auto goal = run.listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/velocity", 10);
    std_msgs::msg::Float32 g;
    g.data = 1.0f;
    // The shaft turns: every reply brings a position of its own.
    ASSERT_TRUE(korva::sim::waitUntil(
        [&] {
          goal->publish(g);
          const auto v = velocities(run.drive->output(), 0);
          return !v.empty() && v.back() == 1.0f;
        },
        10s, 100ms));
    ASSERT_TRUE(states.waitCount(states.count() + 20, 5s));
    run.board.write("/sim/faults", std::string(fault) + "\n");
    const size_t from = states.count();
    ASSERT_TRUE(states.waitCount(from + 300, 20s));
    const auto all = states.messages();
    auto ns = [](const sensor_msgs::msg::JointState& s) {
      return int64_t{s.header.stamp.sec} * 1000000000 + s.header.stamp.nanosec;
    };
    size_t fresh_on_repeat = 0;
    for (size_t i = from + 1; i < all.size(); ++i) {
      ASSERT_EQ(all[i].position.size(), 1u);
      EXPECT_GE(ns(all[i]), ns(all[i - 1]));
      if (ns(all[i]) != ns(all[i - 1]) && all[i].position[0] == all[i - 1].position[0]) ++fresh_on_repeat;
    }
    EXPECT_EQ(fresh_on_repeat, 0u);
  }
}

// The drive runs when the bus fails: the signal stop cannot reach it and the program says so by
// its status. Started again while the bus still fails, the program tells so once and keeps
// trying; once the bus is back the drive gets a zero set-point before its START.
TEST(Servo2Faults, ABusMissingAtStartIsToldOnceAndTheDriveStartsAtRest) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  Servo2Run run;
  ASSERT_NO_FATAL_FAILURE(run.start({}, 3));
  auto& board = run.board;
  auto& drive = *run.drive;
  auto goal = run.listener->create_publisher<std_msgs::msg::Float32>(kPrefix + "/goal/velocity", 10);
  std_msgs::msg::Float32 g;
  g.data = 1.0f;
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        goal->publish(g);
        const auto v = velocities(drive.output(), 0);
        return !v.empty() && v.back() == 1.0f;
      },
      10s, 100ms))
      << drive.output();
  ASSERT_TRUE(korva::sim::trigger(run.listener, kPrefix + "/setTorqueEnable").first);
  ASSERT_TRUE(drive.waitFor("rx 1: 91", 5s)) << drive.output();

  board.write("/sim/faults", "can0 fail\n");
  ASSERT_TRUE(run.program->waitFor("Power or communication problem", 10s)) << run.program->output();
  run.program->signal(SIGTERM);
  EXPECT_EQ(korva::sim::exitCode(run.program->wait(5s)), 1) << run.program->output();
  EXPECT_NE(run.program->output().find("Failed to send STOP frame"), std::string::npos) << run.program->output();

  korva::sim::TopicListener<sensor_msgs::msg::JointState> states{run.listener, kPrefix + "/joint/state",
                                                                 rclcpp::QoS(10)};
  Program again(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  ASSERT_TRUE(again.waitFor("Error opening CAN socket", 15s)) << again.output();
  // Six seconds at least (states come at 100 Hz at most): three tries of the start-up.
  ASSERT_TRUE(states.waitCount(states.count() + 600, 60s));
  EXPECT_EQ(korva::sim::occurrences(again.output(), "Error opening CAN socket"), 1u) << again.output();
  EXPECT_EQ(korva::sim::occurrences(again.output(), "Power connected, try to init motor..."), 1u) << again.output();

  const size_t from = drive.output().size();
  board.write("/sim/faults", "");
  ASSERT_TRUE(again.waitFor("Motor init done!", 20s)) << again.output();
  // The drive logs the START it received: its own output may come a moment later.
  EXPECT_TRUE(korva::sim::waitUntil([&] { return drive.output().find("rx 1: 91", from) != std::string::npos; }, 5s));
  const std::string after = drive.output().substr(from);
  const size_t start = after.find("rx 1: 91");
  ASSERT_NE(start, std::string::npos) << after;
  const auto before_start = velocities(after.substr(0, start), 0);
  ASSERT_FALSE(before_start.empty()) << after;
  EXPECT_EQ(before_start.front(), 0.0f) << after;
  EXPECT_EQ(again.output().find("Error binding CAN socket"), std::string::npos) << again.output();
}
