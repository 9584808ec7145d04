// The real program on the simulated board while its sensors fail and recover (the board
// simulator's faults file, and a preload of the test's own for single BNO055 reads): the buses
// stop answering, each read reports it, and no topic hands out the last readings as new ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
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
#include <geometry_msgs/msg/accel_stamped.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <geometry_msgs/msg/twist_stamped.hpp>
#include <nav_msgs/msg/odometry.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <sensor_msgs/msg/magnetic_field.hpp>
#include <sensor_msgs/msg/temperature.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

#include <WsTestClient.h>

#include "Main.pb.h"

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

// The messages of a log with a stamp of their own, oldest first (the fused topic sends its
// record again until a reader writes a new one).
template <class Msg>
std::vector<Msg> distinctStamps(const std::vector<Msg>& log) {
  std::vector<Msg> out;
  for (const auto& m : log)
    if (out.empty() || stampOf(m) != stampOf(out.back())) out.push_back(m);
  return out;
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
  // bno_reads: with the test's preload that fails the BNO055 reads named in /sim/bno055_failing.
  // wall_shift: with the preload that shifts the program's wall clock by the seconds in /wall_shift.
  korva::sim::Program& start(bool bno_reads = false, bool wall_shift = false) {
    auto command = korva::sim::boardCommand({KORVA_IMU_PROGRAM});
    if (bno_reads) command[1] = std::string("LD_PRELOAD=") + KORVA_BNO_READ_FAULT + ":" + command[1].substr(11);
    if (wall_shift) {
      board.write("/wall_shift", "0\n");
      command[1] = std::string("LD_PRELOAD=") + KORVA_WALL_CLOCK_SHIFT + ":" + command[1].substr(11);
      command.insert(command.begin() + 2, "KORVA_TEST_WALL_SHIFT=" + board.path("/wall_shift"));
    }
    program = std::make_unique<korva::sim::Program>(command);
    return *program;
  }
  std::string logFile() const {
    return board.exists("/opt/korva/log/nuv_imu.txt") ? board.read("/opt/korva/log/nuv_imu.txt") : "";
  }
};

// Messages that arrived in the last `window`, per second.
template <class Msg>
double rateOver(const korva::sim::TopicListener<Msg>& listener, std::chrono::milliseconds window) {
  const auto now = korva::sim::Clock::now();
  const auto at = listener.arrivals();
  const auto recent = std::count_if(at.begin(), at.end(), [&](const auto& t) { return now - t <= window; });
  return static_cast<double>(recent) * 1000.0 / static_cast<double>(window.count());
}

}  // namespace

TEST(ImuFaults, FailedSensorsAreReportedAndTheirLastReadingsNotRepublished) {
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
  // The right sensor still answers, so the fused topic goes on and times the silence of the
  // orientation, which has nothing new to send: once what was on its way has come, nothing does.
  ASSERT_TRUE(fusion.waitCount(fusion.count() + 100, 30s));
  const size_t quiet_from = ahrs.count();
  ASSERT_TRUE(fusion.waitCount(fusion.count() + 100, 30s));
  EXPECT_EQ(ahrs.count(), quiet_from) << "orientation messages while its sensor failed";
  size_t newer = 0;
  for (const auto& m : ahrs.messages()) newer += stampOf(m).nanoseconds() > failed ? 1 : 0;
  EXPECT_EQ(newer, 0u) << "orientation messages stamped after the sensor failed";

  board.write("/sim/faults", "");
  EXPECT_TRUE(waitUntil([&] { return stampOf(ahrs.last().value()).nanoseconds() > failed; }, 30s))
      << "the orientation did not come back";
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// One BNO055 read fails while the others answer (the test's preload), one quantity after the
// other: the messages that carry it wait, without a stamp or contents of their own, and the
// others go on; once it answers again they all come back. The magnetic field, which no case
// fails, times each case.
TEST(ImuFaults, OneFailedReadHoldsBackOnlyTheMessagesThatCarryIt) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  auto qos = rclcpp::QoS(10).best_effort();
  using korva::sim::TopicListener;
  TopicListener<geometry_msgs::msg::AccelStamped> acceleration{run.listener, "/korva/imu/id001/acceleration", qos};
  TopicListener<geometry_msgs::msg::TwistStamped> velocity{run.listener, "/korva/imu/id001/velocity", qos};
  TopicListener<geometry_msgs::msg::PoseStamped> pose{run.listener, "/korva/imu/id001/pose", qos};
  TopicListener<nav_msgs::msg::Odometry> odom{run.listener, "/korva/imu/id001/odom", qos};
  TopicListener<sensor_msgs::msg::MagneticField> mag{run.listener, "/korva/imu/id001/magneticfield", qos};
  struct Topic {
    std::function<size_t()> count;
    std::function<std::int64_t()> newest;  // the last message's stamp, ns
  };
  auto topic = [](const auto& listener) {
    return Topic{[&listener] { return listener.count(); },
                 [&listener] {
                   const auto m = listener.last();
                   return m ? stampOf(*m).nanoseconds() : std::int64_t{0};
                 }};
  };
  const std::map<std::string, Topic> topics = {{"ahrs", topic(run.ahrs)},         {"acceleration", topic(acceleration)},
                                               {"velocity", topic(velocity)},     {"pose", topic(pose)},
                                               {"odom", topic(odom)},             {"magneticfield", topic(mag)}};
  struct Case {
    const char* read;      // the operation whose failure the program reports
    const char* register_;  // where the chip's read of it starts
    std::vector<std::string> held;
  } cases[] = {
      {"ReadLinAccel", "28", {"acceleration", "velocity", "pose", "odom"}},
      {"ReadQuaternion", "20", {"ahrs", "pose", "odom"}},
      {"ReadGyro", "14", {"ahrs", "acceleration", "velocity", "pose", "odom"}},
      {"ReadAccel", "08", {"ahrs"}},
  };
  korva::sim::Program& program = run.start(true);
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  for (const auto& [name, t] : topics) ASSERT_TRUE(waitUntil([&] { return t.count() > 0; }, 15s)) << name;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    const size_t before = program.output().size();
    const auto failed = run.listener->now().nanoseconds();
    run.board.write("/sim/bno055_failing", std::string(c.register_) + "\n");
    const std::string line = std::string("Sensor2 ") + c.read + " FAILED. ";
    ASSERT_TRUE(waitUntil([&] { return program.output().find(line, before) != std::string::npos; }, 30s))
        << program.output().substr(before);
    // What was on its way arrives; then a second of the magnetic field's messages.
    ASSERT_TRUE(mag.waitCount(mag.count() + 100, 30s));
    std::map<std::string, size_t> from;
    for (const auto& [name, t] : topics) from[name] = t.count();
    ASSERT_TRUE(mag.waitCount(mag.count() + 100, 30s));
    for (const auto& [name, t] : topics) {
      const bool held = std::find(c.held.begin(), c.held.end(), name) != c.held.end();
      if (held) {
        EXPECT_EQ(t.count(), from[name]) << name << " went on without a new reading";
      } else {
        EXPECT_GE(t.count(), from[name] + 20) << name << " was held back by a reading it does not carry";
        EXPECT_GT(t.newest(), failed) << name;
      }
    }

    run.board.write("/sim/bno055_failing", "");
    for (const auto& name : c.held) {
      const Topic& t = topics.at(name);
      EXPECT_TRUE(waitUntil([&] { return t.count() > from[name] && t.newest() > failed; }, 30s))
          << name << " did not come back";
    }
  }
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
  // Each spell ends once its reading has worked for a whole period.
  EXPECT_TRUE(program.waitFor("Sensor1 read works again after ", 20s)) << program.output();
  EXPECT_TRUE(program.waitFor("I2C /dev/i2c-1 chip 0x28 ping works again after ", 20s)) << program.output();
  EXPECT_TRUE(waitUntil([&] { return stampOf(run.fusion.last().value()) > stampOf(fused.back()); }, 5s))
      << "the fused record did not come back";
  EXPECT_TRUE(waitUntil([&] { return stampOf(temperature.last().value()) > stampOf(temperatures.back()); }, 5s))
      << "the temperature did not come back";
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// Every bus fails and answers by turns, a few times a second: each reading's failures are one
// spell, told by its first line and its counts, and its end is told once, after the buses have
// worked for a whole period. The fused topic, which sends its record again while nothing is
// new, times the turns.
TEST(ImuFaults, FlappingBusesAreOneSpellEach) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  korva::sim::Program& program = run.start();
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(run.ahrs.waitCount(1, 15s)) << program.output();

  const size_t from = program.output().size();
  const auto began = korva::sim::Clock::now();
  for (int turn = 0; turn < 25; ++turn) {
    run.board.write("/sim/faults", "/dev/i2c-1 fail\n/dev/i2c-4 fail\n/dev/i2c-2 fail\n");
    ASSERT_TRUE(run.fusion.waitCount(run.fusion.count() + 20, 30s)) << turn;
    const size_t orientations = run.ahrs.count();
    run.board.write("/sim/faults", "");
    // Working again: the centre sensor has sent a new orientation.
    ASSERT_TRUE(run.ahrs.waitCount(orientations + 2, 30s)) << turn << "\n" << program.output().substr(from);
    ASSERT_TRUE(run.fusion.waitCount(run.fusion.count() + 20, 30s)) << turn;
  }
  const std::string flapping = program.output().substr(from);
  const auto periods = static_cast<size_t>((korva::sim::Clock::now() - began) / 5s);
  // The readings' own spells (the library's per-transfer kinds may end meanwhile: a kind that
  // failed once, between a good selection and its transfer, then works for a whole period).
  size_t ended = 0;
  for (size_t at = flapping.find(" works again after "); at != std::string::npos;
       at = flapping.find(" works again after ", at + 1))
    ended += flapping.compare(flapping.rfind('\n', at) + 1, 6, "Sensor") == 0 ? 1 : 0;
  EXPECT_EQ(ended, 0u) << flapping;
  for (const char* line : {"Sensor1 Read failed. ", "Sensor3 Read failed.", "Sensor2 ReadAccel FAILED. ",
                           "Sensor2 ReadLinAccel FAILED. ", "Sensor2 ReadQuaternion FAILED. ",
                           "Sensor2 ReadMag FAILED. "}) {
    const size_t told = occurrences(flapping, line);
    EXPECT_GE(told, 1u) << line;
    // The first line, then a count at most every 5 s.
    EXPECT_LE(told, 2 + periods) << line << "\n" << flapping;
  }

  // Once the buses have worked for a whole period, each spell ends with one line.
  for (const char* end : {"Sensor1 read works again after ", "Sensor3 read works again after ",
                          "Sensor2 ReadLinAccel works again after "}) {
    EXPECT_TRUE(waitUntil([&] { return program.output().find(end, from) != std::string::npos; }, 30s)) << end;
    EXPECT_EQ(occurrences(program.output().substr(from), end), 1u) << end;
  }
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
  ASSERT_TRUE(program.waitFor("Sensor2 ReadLinAccel FAILED. ", 30s)) << program.output();
  // The fused topic sends its last record again about 100 times a second: some 8 s of outage.
  ASSERT_TRUE(run.fusion.waitCount(run.fusion.count() + 800, 60s));
  const auto before = stampOf(pose.last().value());
  run.board.write("/sim/faults", "");
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto m = pose.messages();
        return std::count_if(m.begin(), m.end(), [&](const auto& p) { return stampOf(p) > before; }) >= 100;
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
// seconds: the transform, which carries the orientation alone, still carries the time its
// quaternion was read, and the orientation message, which carries older readings too, the time of
// its oldest, never a later one. The simulated sensor turns at a known rate, so heading minus
// rate times stamp stays what it was while the bus was quick.
TEST(ImuFaults, SlowBusOrientationCarriesTheTimeOfItsRead) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  korva::sim::TopicListener<tf2_msgs::msg::TFMessage> tf{run.listener, "/tf", rclcpp::QoS(100)};
  korva::sim::Program& program = run.start();
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(run.ahrs.waitCount(50, 15s)) << program.output();
  ASSERT_TRUE(tf.waitCount(50, 15s)) << program.output();

  struct Heading {
    rclcpp::Time stamp;
    double heading;
  };
  auto transforms = [&] {
    std::vector<Heading> out;
    for (const auto& m : tf.messages())
      for (const auto& t : m.transforms)
        if (out.empty() || rclcpp::Time(t.header.stamp) != out.back().stamp)
          out.push_back({rclcpp::Time(t.header.stamp), 2.0 * std::atan2(t.transform.rotation.z, t.transform.rotation.w)});
    return out;
  };
  const double turn = 10.0 * M_PI / 180.0;  // the motion's default turn rate, rad/s
  const auto base = transforms().front().stamp;
  auto offset = [&](const Heading& h) {
    return std::remainder(h.heading - turn * (h.stamp - base).seconds(), 2 * M_PI);
  };
  auto healthy = transforms();
  ASSERT_GE(healthy.size(), 10u);
  healthy.erase(healthy.begin(), healthy.end() - 10);
  std::vector<double> offsets;
  for (const auto& h : healthy) offsets.push_back(offset(h));
  std::sort(offsets.begin(), offsets.end());
  const double quick = offsets[offsets.size() / 2];

  run.board.write("/sim/faults", "/dev/i2c-1 slow 300\n");
  // A pass that began before the change may end quick: judge the passes wholly under it.
  const auto slow_from = run.listener->now() + rclcpp::Duration(5s);
  std::vector<Heading> slow;
  ASSERT_TRUE(waitUntil(
      [&] {
        slow.clear();
        for (const auto& h : transforms())
          if (h.stamp > slow_from) slow.push_back(h);
        return slow.size() >= 4;
      },
      60s))
      << program.output();
  for (const auto& h : slow)
    EXPECT_LT(std::fabs(std::remainder(offset(h) - quick, 2 * M_PI)), turn * 0.2)
        << "stamp " << h.stamp.seconds() << " is off its reading by "
        << std::remainder(offset(h) - quick, 2 * M_PI) / turn << " s";
  size_t orientations = 0;
  for (const auto& m : distinctStamps(run.ahrs.messages())) {
    if (stampOf(m) <= slow_from) continue;
    ++orientations;
    const Heading h{stampOf(m), 2.0 * std::atan2(m.orientation.z, m.orientation.w)};
    EXPECT_GT(std::remainder(offset(h) - quick, 2 * M_PI), -turn * 0.2)
        << "stamp " << h.stamp.seconds() << " is later than its orientation's reading by "
        << -std::remainder(offset(h) - quick, 2 * M_PI) / turn << " s";
  }
  EXPECT_GE(orientations, 1u);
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

// A bias capture while the centre sensor's angular velocity (register 0x14) fails from the
// start and the left sensor's bus fails: their captures fail and say so, and their files keep
// what they held. Once the sensors answer, a capture holds the simulated turn rate.
TEST(ImuFaults, BiasCaptureAveragesOnlyReadingsItMade) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  const std::string bias_2 = "/opt/korva/config/permanent/bias_2.vmx";
  const std::string kept = "0.1 0.2 -9.7 0.01 0.02 0.03 0.001 0.002 0.003";
  run.board.write(bias_2, kept);
  run.board.write("/sim/bno055_failing", "14\n");
  korva::sim::Program& program = run.start(true);
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(program.waitFor("Sensor2 ReadGyro FAILED. ", 15s)) << program.output();
  // The left sensor's bus fails too: its capture gets no reading at all.
  run.board.write("/sim/faults", "/dev/i2c-4 fail\n");
  ASSERT_TRUE(program.waitFor("Sensor1 Read failed. ", 15s)) << program.output();

  ASSERT_TRUE(korva::sim::trigger(run.listener, "/korva/imu/id001/setBias", 15s).first);
  ASSERT_TRUE(program.waitFor("Bias 2 didn't save\n", 30s)) << program.output();
  EXPECT_EQ(program.output().find("Bias 2 saved"), std::string::npos);
  EXPECT_EQ(run.board.read(bias_2), kept);
  EXPECT_TRUE(waitUntil(
      [&] {
        return run.logFile().find("Bias 2 not captured: its angular velocity was read in 0 of the capture's 600 passes") !=
               std::string::npos;
      },
      5s))
      << run.logFile();
  EXPECT_TRUE(program.waitFor("Bias 1 didn't save\n", 30s)) << program.output();
  EXPECT_FALSE(run.board.exists("/opt/korva/config/permanent/bias_1.vmx"));
  // The right sensor reads throughout and saves its own.
  EXPECT_TRUE(program.waitFor("Bias 3 saved\n", 30s)) << program.output();

  run.board.write("/sim/bno055_failing", "");
  run.board.write("/sim/faults", "");
  ASSERT_TRUE(program.waitFor("Sensor2 ReadGyro works again after ", 30s)) << program.output();
  ASSERT_TRUE(program.waitFor("Sensor1 read works again after ", 30s)) << program.output();
  ASSERT_TRUE(korva::sim::trigger(run.listener, "/korva/imu/id001/setBias", 15s).first);
  ASSERT_TRUE(program.waitFor("Bias 2 saved\n", 30s)) << program.output();
  EXPECT_TRUE(program.waitFor("Bias 1 saved\n", 30s)) << program.output();
  std::istringstream saved(run.board.read(bias_2));
  const std::vector<double> values{std::istream_iterator<double>(saved), {}};
  ASSERT_EQ(values.size(), 9u) << run.board.read(bias_2);
  EXPECT_NEAR(values[8], 10.0 * M_PI / 180.0, 2e-3) << "the simulated turn rate about z, rad/s";
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The centre sensor's quaternion read fails from the start: the log file says once which topics
// it holds back, a zeroing takes no offset from an orientation never read, and once the read
// works the log file says once that they flow again.
TEST(ImuFaults, AFailingReadIsToldInTheLogFileOncePerSpell) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  run.board.write("/sim/bno055_failing", "20\n");
  korva::sim::Program& program = run.start(true);
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  const std::string held = "Sensor2 ReadQuaternion fails: ahrs, pose, odom, tf held back until it is read again";
  ASSERT_TRUE(waitUntil([&] { return run.logFile().find(held) != std::string::npos; }, 15s)) << run.logFile();

  const std::string offset = "/opt/korva/config/permanent/quaternion_offset_2.vmx";
  const std::string euler = "/opt/korva/config/permanent/euler_offset.vmx";
  ASSERT_TRUE(korva::sim::trigger(run.listener, "/korva/imu/id001/setZeroQuaternion", 15s).first);
  ASSERT_TRUE(waitUntil([&] { return occurrences(program.output(), "Do Zero Internal...") >= 3; }, 15s))
      << program.output();
  EXPECT_FALSE(run.board.exists(offset)) << run.board.read(offset);
  EXPECT_FALSE(run.board.exists(euler));
  EXPECT_NE(run.logFile().find("Zero of sensor 2 not taken: its orientation could not be read"), std::string::npos);
  EXPECT_EQ(run.ahrs.count(), 0u);
  // The browser is shown no orientation, but the angular velocity it reads.
  auto status = [] {
    webhub::testing::WsTestClient client;
    DeviceImuStatus s;
    if (client.connect(5500)) {
      const auto frame = client.next(3s);
      if (frame) s.ParseFromString(frame->data);
    }
    return s;
  };
  {
    const DeviceImuStatus s = status();
    ASSERT_TRUE(s.has_component_type());
    EXPECT_FALSE(s.has_orientation());
    EXPECT_TRUE(s.has_angular_velocity());
    ASSERT_EQ(s.orientation_covariance_size(), 9);
    EXPECT_FALSE(std::isnan(s.orientation_covariance(3)));
  }

  run.board.write("/sim/bno055_failing", "");
  const std::string flowing = "Sensor2 ReadQuaternion is read again: ahrs, pose, odom, tf flow again";
  ASSERT_TRUE(waitUntil([&] { return run.logFile().find(flowing) != std::string::npos; }, 30s)) << run.logFile();
  EXPECT_TRUE(run.ahrs.waitCount(1, 15s));
  EXPECT_TRUE(status().has_orientation());
  const std::string log = run.logFile();
  EXPECT_EQ(occurrences(log, held), 1u) << log;
  EXPECT_EQ(occurrences(log, flowing), 1u) << log;
  EXPECT_EQ(log.find("ReadAccel fails"), std::string::npos) << log;
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The program's wall clock is set an hour back, then two hours forward: each time a new fused
// publish rate takes effect within seconds, the adaptive period being timed on the steady clock.
TEST(ImuFaults, RateChangeTakesEffectWhateverTheWallClock) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  ImuRun run;
  korva::sim::Program& program = run.start(false, true);
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(run.fusion.waitCount(100, 15s)) << program.output();
  auto setRate = [&](int rate) {
    korva::sim::Program tool({KORVA_ROS2_TOOL, "param", "set", "/korva_imu_id001_nuv_imu", "fusion_publish_rate",
                              std::to_string(rate)});
    tool.wait(20s);
    return tool.output();
  };
  struct Step {
    const char* shift_s;
    double stamp_off_s;  // where the program's stamps then lie from the test's clock
    int rate;
  } steps[] = {{"-3600", -3600, 20}, {"3600", 3600, 50}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shift_s);
    run.board.write("/wall_shift", std::string(step.shift_s) + "\n");
    // The program stamps with its wall clock: the step has reached it.
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto m = run.fusion.last();
          return m && std::fabs((stampOf(*m) - run.listener->now()).seconds() - step.stamp_off_s) < 600;
        },
        15s));
    EXPECT_NE(setRate(step.rate).find("Set parameter successful"), std::string::npos);
    EXPECT_TRUE(waitUntil(
        [&] {
          const double rate = rateOver(run.fusion, 2000ms);
          return rate > step.rate * 0.75 && rate < step.rate * 1.35;
        },
        korva::sim::scaled(30s)))
        << "messages a second: " << rateOver(run.fusion, 2000ms);
  }
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}
