// The real program on the simulated board while its sensors fail and recover (the board
// simulator's faults file): the centre and the left sensor's buses stop answering, each read
// reports it, and the orientation topic stops handing out the last readings as new ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <geometry_msgs/msg/twist_stamped.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <sensor_msgs/msg/temperature.hpp>

#include "imu_board.hpp"

using namespace std::chrono_literals;
using korva::sim::waitUntil;
using sensor_msgs::msg::Imu;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

template <class Msg>
rclcpp::Time stampOf(const Msg& m) {
  return rclcpp::Time(m.header.stamp);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The messages of a log with a stamp of their own, oldest first (a publisher sends a record
// again until its reader writes a new one).
template <class Msg>
std::vector<Msg> distinctStamps(const std::vector<Msg>& log) {
  std::vector<Msg> out;
  for (const auto& m : log)
    if (out.empty() || stampOf(m) != stampOf(out.back())) out.push_back(m);
  return out;
}

// Once a stalled record reaches the listener, run messages in a row carry one stamp: the messages
// from the first of them until run more have come. Empty when that does not happen in time. A
// loaded machine may deliver many messages published before the stall after the test has seen
// the failure, so the stall is found by its stamps, not by a count from then.
template <class Msg>
std::vector<Msg> stalledRun(const korva::sim::TopicListener<Msg>& topic, size_t run) {
  size_t first = 0;
  const bool stalled = waitUntil(
      [&] {
        const auto m = topic.messages();
        if (m.size() < run) return false;
        const auto stamp = stampOf(m.back());
        for (size_t i = m.size() - run; i < m.size(); ++i)
          if (stampOf(m[i]) != stamp) return false;
        first = m.size() - run;
        while (first > 0 && stampOf(m[first - 1]) == stamp) --first;
        return true;
      },
      30s);
  if (!stalled || !topic.waitCount(topic.count() + run, 30s)) return {};
  const auto m = topic.messages();
  return std::vector<Msg>(m.begin() + static_cast<long>(first), m.end());
}

// The program in mode 2 on the simulated board, with listeners on its orientation and fused topics.
struct ImuRun {
  korva::sim::BoardRoot board;
  korva::sim::ListenerNode listener{"imu_faults_listener"};
  korva::sim::TopicListener<Imu> ahrs{listener, "/korva/imu/id001/ahrs", rclcpp::QoS(10).best_effort()};
  korva::sim::TopicListener<Imu> fusion{listener, "/korva/imu/id001/mpu", rclcpp::QoS(10).best_effort()};
  std::unique_ptr<korva::sim::Program> program;

  ImuRun() {
    korva::sim::layDeviceBoard(board, "imu", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
    board.symlink("/usr/sbin", KORVA_STUBS_BIN);
    board.mkdir("/sim/stub");
    setenv("KORVA_STUB_DIR", board.path("/sim/stub").c_str(), 1);
    YAML::Node launch = YAML::Load(board.read("/opt/korva/config/current/imu/launch_config_imu.yaml"));
    launch["node"]["mode"] = 2;
    board.write("/opt/korva/config/current/imu/launch_config_imu.yaml", YAML::Dump(launch));
    setImuParam(board, 2, "enable_startup_zero_quaternion", "false");  // publishes without the zeroing's wait
    board.write("/sim/board.yaml", imuBoardYaml());
  }
  korva::sim::Program& start() {
    program = std::make_unique<korva::sim::Program>(korva::sim::boardCommand({KORVA_IMU_PROGRAM}));
    return *program;
  }
};

}  // namespace

TEST(ImuFaults, FailedSensorsAreReportedAndStalledReadingsNotRepublishedAsNew) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  auto& board = run.board;
  auto& ahrs = run.ahrs;
  auto& fusion = run.fusion;
  korva::sim::Program& program = run.start();
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(ahrs.waitCount(1, 15s)) << program.output();

  const size_t before = program.output().size();
  board.write("/sim/faults", "/dev/i2c-1 fail\n/dev/i2c-4 fail\n");
  ASSERT_TRUE(waitUntil([&] { return program.output().find("Sensor2 ReadAccel FAILED. ", before) != std::string::npos; },
                        30s))
      << program.output();
  // The centre sensor's reader stamps each good reading before its next read, which failed and
  // was told: none of its readings is stamped after this.
  const auto failed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(program.waitFor("Sensor2 ReadQuaternion FAILED. ", 30s));
  EXPECT_TRUE(program.waitFor("Sensor1 Read failed. ", 30s));
  // The publisher goes on with the last good record, its stamp unchanged.
  const auto stalled = stalledRun(ahrs, 10);
  ASSERT_GE(stalled.size(), 20u) << "the orientation's stamp never stalled";
  for (size_t i = 1; i < stalled.size(); ++i) EXPECT_EQ(stampOf(stalled[i]), stampOf(stalled[0])) << i;
  size_t newer = 0;
  for (const auto& m : ahrs.messages()) newer += stampOf(m).nanoseconds() > failed ? 1 : 0;
  EXPECT_EQ(newer, 0u) << "orientation messages stamped after the sensor failed";
  // The right sensor still answers: the fused topic goes on.
  const size_t fused = fusion.count();
  EXPECT_TRUE(fusion.waitCount(fused + 5, 30s));

  board.write("/sim/faults", "");
  EXPECT_TRUE(waitUntil([&] { return stampOf(ahrs.last().value()) > stampOf(stalled.back()); }, 30s))
      << "the orientation did not come back";
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// Every bus fails: nothing the program publishes looks new, the fused orientation stays where
// it was, each failure is written a bounded number of times, and all comes back with the buses.
TEST(ImuFaults, AllBusesFailedPublishNothingNewAndLogBounded) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  korva::sim::TopicListener<sensor_msgs::msg::Temperature> temperature{run.listener, "/korva/imu/id001/temperature",
                                                                       rclcpp::QoS(10)};
  korva::sim::Program& program = run.start();
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(run.fusion.waitCount(1, 15s)) << program.output();
  ASSERT_TRUE(temperature.waitCount(1, 15s)) << program.output();

  const size_t failed_from = program.output().size();
  run.board.write("/sim/faults", "/dev/i2c-1 fail\n/dev/i2c-4 fail\n/dev/i2c-2 fail\n");
  ASSERT_TRUE(program.waitFor("Sensor3 Read failed.", 5s)) << program.output();
  ASSERT_TRUE(program.waitFor("Sensor1 Read failed. ", 5s));
  // Once the failure has reached the publishers, every message carries the last good stamp.
  const size_t fused_from = run.fusion.count() + 2, temperature_from = temperature.count() + 2;
  ASSERT_TRUE(run.fusion.waitCount(fused_from + 20, 5s));
  ASSERT_TRUE(temperature.waitCount(temperature_from + 5, 5s));
  const auto fused = run.fusion.messages();
  for (size_t i = fused_from + 1; i < fused.size(); ++i) {
    EXPECT_EQ(stampOf(fused[i]), stampOf(fused[fused_from])) << i;
    EXPECT_EQ(fused[i].orientation, fused[fused_from].orientation) << i;
  }
  const auto temperatures = temperature.messages();
  for (size_t i = temperature_from + 1; i < temperatures.size(); ++i)
    EXPECT_EQ(stampOf(temperatures[i]), stampOf(temperatures[temperature_from])) << i;

  // Each failure is written when it starts, then counted once per period: the program's own
  // lines and the library's, each of them whole.
  ASSERT_TRUE(program.waitFor("more in the last 5 s)", 15s)) << program.output().substr(0, 4000);
  ASSERT_TRUE(program.waitFor("Error code: -1 (", 15s)) << "the library's count";
  const std::string failing = program.output();
  for (const char* line : {"Sensor1 Read failed. ", "Sensor3 Read failed.", "Sensor2 ReadAccel FAILED. ",
                           "Sensor2 ReadQuaternion FAILED. ", "ReadTemp FAILED. "})
    EXPECT_LE(occurrences(failing, line), 6u) << line;
  const std::string outage = failing.substr(failed_from);
  EXPECT_LE(occurrences(outage, "\n"), 100u) << "lines while every bus failed";
  // Three chips, each told when it began and then about every 5 s.
  EXPECT_LE(occurrences(outage, "Failed to ping the i2c device"), 15u);
  for (size_t at = outage.find("Failed to ping"); at != std::string::npos; at = outage.find("Failed to ping", at + 1)) {
    const size_t line = outage.rfind('\n', at) + 1;
    const std::string start = outage.substr(line, at - line);
    EXPECT_TRUE(start.empty() || start == "I2C: ") << "spliced: " << outage.substr(line, 200);
  }

  run.board.write("/sim/faults", "");
  EXPECT_TRUE(program.waitFor("Sensor1 read works again after ", 5s)) << program.output();
  // The library ends a spell once the chip has answered for a whole period.
  EXPECT_TRUE(program.waitFor("I2C /dev/i2c-1 chip 0x28 ping works again after ", 20s)) << program.output();
  EXPECT_TRUE(waitUntil([&] { return stampOf(run.fusion.last().value()) > stampOf(fused.back()); }, 5s))
      << "the fused record did not come back";
  EXPECT_TRUE(waitUntil([&] { return stampOf(temperature.last().value()) > stampOf(temperatures.back()); }, 5s))
      << "the temperature did not come back";
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// Every bus fails for seconds, then answers again: the dead reckoning takes up from where it
// stopped, so neither the position nor the velocity moves by what integrating the outage would
// have made up.
TEST(ImuFaults, OutageMovesNoPoseNorVelocity) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  korva::sim::TopicListener<geometry_msgs::msg::PoseStamped> pose{run.listener, "/korva/imu/id001/pose",
                                                                  rclcpp::QoS(10).best_effort()};
  korva::sim::TopicListener<geometry_msgs::msg::TwistStamped> velocity{run.listener, "/korva/imu/id001/velocity",
                                                                       rclcpp::QoS(10).best_effort()};
  korva::sim::Program& program = run.start();
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  // The simulated accelerometer's bias drives the dead reckoning: a few seconds give it a speed.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto v = velocity.last();
        return v && std::fabs(v->twist.linear.x) > 0.1;
      },
      30s))
      << program.output();

  run.board.write("/sim/faults", "/dev/i2c-1 fail\n/dev/i2c-4 fail\n/dev/i2c-2 fail\n");
  const auto stalled = stalledRun(pose, 400);  // 8 s at the publisher's 100 a second
  ASSERT_FALSE(stalled.empty()) << "the pose never stalled";
  run.board.write("/sim/faults", "");
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto m = pose.messages();
        return std::count_if(m.begin(), m.end(), [&](const auto& p) { return stampOf(p) > stampOf(stalled[0]); }) >=
               100;
      },
      30s))
      << "the pose did not come back";

  // The largest change of a vector between two messages in a row.
  auto largestStep = [](const auto& log, auto vector) {
    double largest = 0.0;
    for (size_t i = 1; i < log.size(); ++i) {
      const auto& a = vector(log[i - 1]);
      const auto& b = vector(log[i]);
      largest = std::max(largest, std::hypot(b.x - a.x, b.y - a.y, b.z - a.z));
    }
    return largest;
  };
  EXPECT_LT(largestStep(distinctStamps(pose.messages()), [](const auto& m) { return m.pose.position; }), 0.5)
      << "metres between two poses";
  EXPECT_LT(largestStep(distinctStamps(velocity.messages()), [](const auto& m) { return m.twist.linear; }), 0.1)
      << "m/s between two velocities";
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The centre sensor's bus answers each transfer 300 ms late, so a pass of its reads takes
// seconds: the orientation still carries the time its quaternion was read. The simulated
// sensor turns at a known rate, so heading minus rate times stamp stays what it was while the
// bus was quick.
TEST(ImuFaults, SlowBusOrientationCarriesTheTimeOfItsRead) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  korva::sim::Program& program = run.start();
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(run.ahrs.waitCount(50, 15s)) << program.output();

  const double turn = 10.0 * M_PI / 180.0;  // the motion's default turn rate, rad/s
  const auto base = stampOf(run.ahrs.messages().front());
  auto offset = [&](const Imu& m) {
    const double heading = 2.0 * std::atan2(m.orientation.z, m.orientation.w);
    return std::remainder(heading - turn * (stampOf(m) - base).seconds(), 2 * M_PI);
  };
  auto healthy = distinctStamps(run.ahrs.messages());
  ASSERT_GE(healthy.size(), 10u);
  healthy.erase(healthy.begin(), healthy.end() - 10);
  std::vector<double> offsets;
  for (const auto& m : healthy) offsets.push_back(offset(m));
  std::sort(offsets.begin(), offsets.end());
  const double quick = offsets[offsets.size() / 2];

  run.board.write("/sim/faults", "/dev/i2c-1 slow 300\n");
  // A pass that began before the change may end quick: judge the passes wholly under it.
  const auto slow_from = run.listener->now() + rclcpp::Duration(5s);
  std::vector<Imu> slow;
  ASSERT_TRUE(waitUntil(
      [&] {
        slow.clear();
        for (const auto& m : distinctStamps(run.ahrs.messages()))
          if (stampOf(m) > slow_from) slow.push_back(m);
        return slow.size() >= 4;
      },
      60s))
      << program.output();
  for (const auto& m : slow)
    EXPECT_LT(std::fabs(std::remainder(offset(m) - quick, 2 * M_PI)), turn * 0.2)
        << "stamp " << stampOf(m).seconds() << " is off its reading by "
        << std::remainder(offset(m) - quick, 2 * M_PI) / turn << " s";
  run.board.write("/sim/faults", "");
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// SIGTERM ends the program promptly and cleanly whenever it comes: while it starts, while it
// runs, and while every bus answers late (a pass of reads then takes seconds). What is left is
// the call under way and the sensors' own stop.
TEST(ImuFaults, SigtermEndsTheProgramPromptly) {
  struct Case {
    const char* name;
    const char* signal_after;  // a line of the program's output
    const char* faults;        // written once it runs
  } cases[] = {
      {"starting", "profile param path: ", ""},
      {"running", "NUV RT IMU Ready.", ""},
      {"slow buses", "NUV RT IMU Ready.", "/dev/i2c-1 slow 50\n/dev/i2c-2 slow 50\n/dev/i2c-4 slow 50\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(korva::sim::busyPort(5500), "");
    ImuRun run;
    korva::sim::Program& program = run.start();
    ASSERT_TRUE(program.waitFor(c.signal_after, 40s)) << program.output();
    const bool running = std::string(c.signal_after) == "NUV RT IMU Ready.";
    if (running) {
      // Services answer once the start is over and the node spins.
      ASSERT_TRUE(korva::sim::trigger(run.listener, "/korva/imu/id001/setZeroPose", 15s).first) << program.output();
      ASSERT_TRUE(run.ahrs.waitCount(20, 15s)) << program.output();
    }
    if (*c.faults) {
      run.board.write("/sim/faults", c.faults);
      // The slow bus is in force once two orientation readings lie far apart.
      ASSERT_TRUE(waitUntil(
          [&] {
            const auto m = distinctStamps(run.ahrs.messages());
            return m.size() >= 2 && (stampOf(m.back()) - stampOf(m[m.size() - 2])).seconds() > 0.5;
          },
          30s))
          << program.output();
    }
    const auto sent = korva::sim::Clock::now();
    program.signal(SIGTERM);
    const int status = program.wait(30s);
    const auto took = korva::sim::Clock::now() - sent;
    ASSERT_NE(status, -1) << "still running\n" << program.output();
    EXPECT_EQ(korva::sim::exitCode(status), 0) << status << "\n" << program.output();
    EXPECT_LT(took, korva::sim::scaled(3s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                            << " ms\n" << program.output();
    if (running) {
      EXPECT_NE(program.output().find("ROS down [OK]"), std::string::npos) << program.output();
    }
  }
}
