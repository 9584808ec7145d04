// The real program on a board root laid out from the factory tree, the simulated receiver in
// this process: the fix and side topics in other processes, "frequency" through the parameter
// services, the browser push, and the end when the receiver is silent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/nmea_receiver.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/nav_sat_fix.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/string.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"

using namespace std::chrono_literals;
using sensor_msgs::msg::NavSatFix;
namespace fs = std::filesystem;
using korva::sim::Clock;
using korva::sim::exitCode;
using korva::sim::medianGap;
using korva::sim::Program;

namespace {

const char* const kParamFile = "/opt/korva/config/current/zrw/launch_param_zrw.yaml";
const char* const kNode = "/korva_zrw_id001_nuv_zrw";

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

void layOut(korva::sim::BoardRoot& board) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  board.mkdir("/home/korva");
}

// The receiver time of a "/time" text, in ms since the epoch.
int64_t utcMsOf(const std::string& text) {
  std::tm tm{};
  if (strptime(text.c_str(), "%d-%m-%y %H-%M-%S", &tm) == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// How long after the receiver sent its epoch a "/time" message of it arrived; -1 for a time it
// never sent. On the steady clock: the wall clock may be set or slewed meanwhile, while the
// receiver keeps to its epochs' times on the steady clock.
int64_t behindMs(const korva::sim::NmeaReceiverSim& sim, const std::string& text, Clock::time_point arrived) {
  const int64_t utc = utcMsOf(text);
  for (const auto& e : sim.epochs()) {
    if (e.utc_ms == utc) return std::chrono::duration_cast<std::chrono::milliseconds>(arrived - e.sent).count();
  }
  return -1;
}

bool sixDecimals(const std::string& text) {
  const auto dot = text.find('.');
  return dot != std::string::npos && text.size() - dot - 1 == 6 && text.find_first_not_of("-.0123456789") == std::string::npos;
}

// The fix a cycle published just before its "/time" message, which arrived at time_at.
const NavSatFix* fixBefore(const std::vector<NavSatFix>& fixes, const std::vector<Clock::time_point>& fix_at,
                           Clock::time_point time_at) {
  size_t f = fixes.size();
  while (f > 0 && fix_at[f - 1] > time_at) --f;
  return f > 0 ? &fixes[f - 1] : nullptr;
}

// Some fix received so far satisfies pred.
bool anyFix(const korva::sim::TopicListener<NavSatFix>& log, std::chrono::milliseconds timeout,
            const std::function<bool(const NavSatFix&)>& pred) {
  return korva::sim::waitUntil(
      [&] {
        const auto fixes = log.messages();
        return std::any_of(fixes.begin(), fixes.end(), pred);
      },
      timeout);
}

}  // namespace

TEST(ZRWEndToEnd, WalkTopicsParameterAndBrowser) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverOptions options;
  options.protocol = korva::sim::NmeaProtocol::SiRF;
  options.legs = {{3600, 3.9, 90.0, 0.0}};  // walking east
  options.hold_rate_hz = 2;
  korva::sim::NmeaReceiverSim sim(options);
  sim.setSkyVisible(false);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();

  korva::sim::ListenerNode listener("zrw_e2e_listener");
  korva::sim::TopicListener<NavSatFix> log(listener, "/korva/zrw/id001/zrw", rclcpp::QoS(10));

  Program echo({KORVA_ROS2_TOOL, "topic", "echo", "/korva/zrw/id001/zrw", "sensor_msgs/msg/NavSatFix"});
  Program program({KORVA_ZRW_PROGRAM});
  ASSERT_TRUE(program.waitFor("NUV ZRW Ready (30 sec reset). NUV Version: 3.4.0", 10s)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Node name: nuv_zrw"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 0\n"
                     "c_uart_path: /dev/ttySTM1\np_frequency: 1\n==============================\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Korva Web Socket ZRW GUI Ready: 5550"), std::string::npos);

  // No sky: the search publishes status -1 with the start values.
  ASSERT_TRUE(program.waitFor("No data. Searching... retry: 1\n", 10s)) << program.output();
  sim.setSkyVisible(true);
  ASSERT_TRUE(anyFix(log, 15s, [](const NavSatFix& f) { return f.status.status == -1; })) << program.output();
  {
    const NavSatFix first = log.messages().front();
    EXPECT_EQ(first.status.status, -1);
    EXPECT_EQ(first.latitude, 0.0);
    EXPECT_EQ(first.altitude, 0.0);
    EXPECT_EQ(first.header.frame_id, "base_link");
  }

  // The walk: fixed cycles follow the simulated position eastwards.
  ASSERT_TRUE(anyFix(log, 30s, [](const NavSatFix& f) { return f.status.status == 0; })) << program.output();
  std::vector<std::unique_ptr<Program>> side;
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"sat_count", "std_msgs/msg/Int32"},      {"time", "std_msgs/msg/String"},
      {"altitude", "std_msgs/msg/Float32"},     {"ortho_height", "std_msgs/msg/Float32"},
      {"geoid_height", "std_msgs/msg/Float32"}, {"speed", "std_msgs/msg/Float32"}};
  for (const auto& t : topics) {
    side.push_back(std::make_unique<Program>(std::vector<std::string>{
        KORVA_ROS2_TOOL, "topic", "echo", "/korva/zrw/id001/" + t.first, t.second, "--once"}));
  }
  const size_t fixed_from = log.count() - 1;
  ASSERT_TRUE(log.waitCount(fixed_from + 5, 15s));
  {
    const std::vector<NavSatFix> fixes = log.messages();
    for (size_t i = fixed_from; i < fixes.size(); ++i) {
      const NavSatFix& f = fixes[i];
      EXPECT_EQ(f.status.status, 0);
      EXPECT_NEAR(f.latitude, 60.169856, 1e-4);
      EXPECT_NEAR(f.altitude, 15.0 + 18.5, 1e-4);
      EXPECT_EQ(f.position_covariance_type, 0);
      if (i > fixed_from) {
        EXPECT_GE(f.longitude, fixes[i - 1].longitude);
      }
    }
    EXPECT_GT(fixes.back().longitude, fixes[fixed_from].longitude);
    EXPECT_GT(fixes[fixed_from].longitude, 24.938);
  }
  const std::vector<std::string> expected = {"data: 8", "data: ", "data: 33.5", "data: 15", "data: 18.5", "data: 3"};
  for (size_t i = 0; i < side.size(); ++i) {
    SCOPED_TRACE(topics[i].first);
    const int status = side[i]->wait(15s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << side[i]->output();
    EXPECT_NE(side[i]->output().find(expected[i]), std::string::npos) << side[i]->output();
  }
  // "dd-mm-yy HH-MM-SS"
  const std::string time_out = side[1]->output();
  const auto data = time_out.find("data: ");
  ASSERT_NE(data, std::string::npos);
  const std::string time_text = time_out.substr(data + 6, 17);
  EXPECT_EQ(time_text[2], '-');
  EXPECT_EQ(time_text[8], ' ');
  EXPECT_EQ(time_text[11], '-');
  EXPECT_EQ(time_text.find_first_not_of("0123456789- "), std::string::npos) << time_text;
  // The echo prints in a process of its own: what this test has seen it may print a moment later.
  EXPECT_TRUE(echo.waitFor("status: -1", 10s)) << echo.output();
  EXPECT_TRUE(echo.waitFor("status: 0", 10s)) << echo.output();

  // "frequency" 2 through the parameter services: a cycle lasts half as long, so fixed cycles of a
  // receiver sending twice a second come 500 ms sooner.
  const auto gap_1hz = medianGap(log.arrivals(), fixed_from);
  Program tool({KORVA_ROS2_TOOL, "param", "set", kNode, "frequency", "2"});
  ASSERT_EQ(exitCode(tool.wait(20s)), 0) << tool.output();
  EXPECT_EQ(YAML::Load(board.read(kParamFile))["p1"]["value"].as<int>(), 2);
  std::this_thread::sleep_for(2s);  // the reload, then the current cycle's sleep
  const size_t from = log.count();
  ASSERT_TRUE(log.waitCount(from + 5, 10s));
  const auto gap_2hz = medianGap(log.arrivals(), from);
  EXPECT_NEAR((gap_1hz - gap_2hz).count(), 500, 120)
      << gap_1hz.count() << " ms at 1, " << gap_2hz.count() << " ms at 2";

  // The browser: one status a second with the values as texts; its frames change nothing.
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5550));
    client.send(std::string("\x0a\x05reset\xff\xff", 9));
    client.send("not a command");
    std::vector<Clock::time_point> frames;
    for (int i = 0; i < 4; ++i) {
      auto f = client.next(2500ms);
      ASSERT_TRUE(f);
      EXPECT_FALSE(f->text);
      DeviceZRWStatus st;
      ASSERT_TRUE(st.ParseFromString(f->data));
      EXPECT_TRUE(sixDecimals(st.latitude())) << st.latitude();
      EXPECT_EQ(st.latitude().substr(0, 6), "60.169");
      EXPECT_TRUE(sixDecimals(st.longitude())) << st.longitude();
      EXPECT_EQ(st.status(), "0");
      EXPECT_EQ(st.sats(), "8");
      EXPECT_EQ(st.quality(), "1");
      EXPECT_EQ(st.ortho_height(), "15.000000");
      EXPECT_EQ(st.geoid_height(), "18.500000");
      EXPECT_EQ(st.altitude(), "33.500000");
      EXPECT_EQ(st.speed(), "3");
      EXPECT_EQ(st.angle(), "90.000000");
      EXPECT_EQ(st.time().size(), 17u);
      EXPECT_FALSE(st.has_name_space());
      EXPECT_FALSE(st.has_gnss_hz());
      frames.push_back(f->at);
    }
    const auto gap = medianGap(frames);
    EXPECT_GT(gap, 900ms);
    EXPECT_LT(gap, 1150ms);
    EXPECT_TRUE(program.waitFor("Connected to web bridge ZRW, client count: 1", 1s));
  }
  EXPECT_TRUE(program.waitFor("Disconnected from web bridge ZRW, client count: 0", 3s));
  EXPECT_EQ(program.output().find("Web bridge ZRW"), std::string::npos) << program.output();

  // SIGINT: ROS 2 shuts down, the threads are joined, and the program ends normally.
  program.signal(SIGINT);
  const int status = program.wait(10s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  echo.signal(SIGINT);
  echo.wait(5s);
}

// Left running on a receiver whose line has noise, the program keeps publishing what the receiver
// sees now: corrupt sentences are skipped, and what queued up between cycles is not taken as new.
TEST(ZRWEndToEnd, MinuteOnANoisyLineStaysCurrent) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverOptions options;
  options.noise = {.bad_checksum = 0.05, .truncated = 0.05, .garbage = 0.05, .split = 0.05, .seed = 7};
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("zrw_minute_listener");
  korva::sim::TopicListener<std_msgs::msg::String> times(listener, "/korva/zrw/id001/time", rclcpp::QoS(10));

  Program program({KORVA_ZRW_PROGRAM});
  ASSERT_TRUE(program.waitFor("Fixed!...", 15s)) << program.output();
  const auto started = Clock::now();
  while (Clock::now() - started < 60s) {
    ASSERT_EQ(kill(program.pid(), 0), 0) << "ended:\n" << program.output();
    ASSERT_TRUE(times.waitCount(times.count() + 1, 5s)) << "nothing published:\n" << program.output();
  }
  const auto behind = behindMs(sim, times.last()->data, times.arrivals().back());
  EXPECT_GE(behind, 0) << "a time the receiver never sent: " << times.last()->data;
  // An epoch waits up to one receiver period for the cycle that takes it; the rest is the time a
  // loaded machine takes to hand the message on (a stale fix falls seconds behind within the minute).
  EXPECT_LT(behind, 2000 + korva::sim::scaled(std::chrono::milliseconds(500)).count())
      << "ms behind the receiver: " << times.last()->data;
  EXPECT_EQ(kill(program.pid(), 0), 0);
  program.signal(SIGINT);
  EXPECT_EQ(exitCode(program.wait(10s)), 0) << program.output();
}

TEST(ZRWEndToEnd, SilentReceiverEndsTheProgram) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverSim sim;  // never started: nothing comes
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");

  const auto started = Clock::now();
  Program program({KORVA_ZRW_PROGRAM});
  const int status = program.wait(20s);
  ASSERT_NE(status, -1) << "still running\n" << program.output();
  EXPECT_LT(Clock::now() - started, 12s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("ERROR: RMC message could not be obtained in time\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Fixed!"), std::string::npos);
  EXPECT_EQ(kill(-program.pid(), 0), -1);  // nothing of the group is left
}

// A minute at frequency 1 on a receiver moving fast: nine epochs in ten are published, each fix
// holds the position of the epoch whose time it carries, and the sentence selection is not sent
// again once the receiver took it.
TEST(ZRWEndToEnd, EpochsArePublishedWhole) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverOptions options;
  options.legs = {{3600, 40.0, 45.0, 0.0}};  // north-east at 40 knots: each epoch a new position
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("zrw_epochs_listener");
  korva::sim::TopicListener<NavSatFix> fixes(listener, "/korva/zrw/id001/zrw", rclcpp::QoS(10));
  korva::sim::TopicListener<std_msgs::msg::String> times(listener, "/korva/zrw/id001/time", rclcpp::QoS(10));

  Program program({KORVA_ZRW_PROGRAM});
  ASSERT_TRUE(program.waitFor("Fixed!...", 15s)) << program.output();
  ASSERT_TRUE(times.waitCount(1, 5s));
  sim.clearCommands();
  const size_t epochs_from = sim.epochs().size() + 1, times_from = times.count();
  ASSERT_TRUE(korva::sim::waitUntil([&] { return sim.epochs().size() >= epochs_from + 60; }, 75s));
  const auto epochs = sim.epochs();
  ASSERT_TRUE(korva::sim::waitUntil([&] {
    const auto last = times.last();
    return last && utcMsOf(last->data) >= epochs[epochs_from + 59].utc_ms;
  }, 5s)) << program.output();

  const auto time_log = times.messages();
  const auto time_at = times.arrivals();
  const auto fix_log = fixes.messages();
  const auto fix_at = fixes.arrivals();
  size_t published = 0;
  for (size_t e = epochs_from; e < epochs_from + 60; ++e)
    for (size_t i = times_from; i < time_log.size(); ++i)
      if (utcMsOf(time_log[i].data) == epochs[e].utc_ms) {
        ++published;
        break;
      }
  EXPECT_GE(published, 54u) << "of 60 epochs";

  // Each cycle publishes its fix just before its time.
  size_t checked = 0;
  for (size_t i = times_from; i < time_log.size(); ++i) {
    const NavSatFix* before = fixBefore(fix_log, fix_at, time_at[i]);
    ASSERT_NE(before, nullptr);
    const NavSatFix& fix = *before;
    const int64_t utc = utcMsOf(time_log[i].data);
    const auto epoch = std::find_if(epochs.begin(), epochs.end(), [&](const auto& e) { return e.utc_ms == utc; });
    ASSERT_NE(epoch, epochs.end()) << time_log[i].data;
    EXPECT_NEAR(fix.latitude, epoch->lat, 1e-5) << time_log[i].data;
    EXPECT_NEAR(fix.longitude, epoch->lon, 1e-5) << time_log[i].data;
    ++checked;
  }
  EXPECT_GE(checked, 54u);
  for (const auto& c : sim.commands()) EXPECT_NE(c.rfind("$PSRF103", 0), 0u) << c;
  program.signal(SIGINT);
  EXPECT_EQ(exitCode(program.wait(10s)), 0) << program.output();
}

// The port answers each read 300 ms late (the board simulator's faults file): the fixes published
// meanwhile are never more than two epochs behind the receiver.
TEST(ZRWEndToEnd, SlowLineStaysCurrent) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  board.write("/sim/board.yaml", "devices: []\n");  // the port is a pty: the simulator for its faults file
  korva::sim::NmeaReceiverSim sim;
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("zrw_slow_listener");
  korva::sim::TopicListener<std_msgs::msg::String> times(listener, "/korva/zrw/id001/time", rclcpp::QoS(10));

  Program program(korva::sim::boardCommand({KORVA_ZRW_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Fixed!...", 15s)) << program.output();
  board.write("/sim/faults", "/dev/ttySTM1 slow 300\n");
  // The faults file is read by the simulator's thread: from a few fixes on, the line is slow.
  const size_t from = times.count() + 3;
  ASSERT_TRUE(times.waitCount(from + 10, 30s)) << program.output();
  const auto log = times.messages();
  const auto at = times.arrivals();
  for (size_t i = from; i < log.size(); ++i) {
    const auto behind = behindMs(sim, log[i].data, at[i]);
    EXPECT_GE(behind, 0) << "a time the receiver never sent: " << log[i].data;
    EXPECT_LT(behind, 2000 + korva::sim::scaled(std::chrono::milliseconds(500)).count()) << log[i].data;
  }
  board.write("/sim/faults", "");
  program.signal(SIGINT);
  EXPECT_EQ(exitCode(program.wait(10s)), 0) << program.output();
}

// Every fourth GGA of a climbing receiver claims its fix but leaves fields of it out, or counts no
// satellite in use: each fix published carries only values of the epoch whose time it gives.
class ZRWGgaFaults : public ::testing::TestWithParam<korva::sim::GgaFault> {};

TEST_P(ZRWGgaFaults, FixesComeOnlyFromWholeSentences) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverOptions options;
  options.legs = {{3600, 40.0, 45.0, 2.0}};  // each epoch a new position and height
  options.gga_fault = GetParam();
  // Not every third: a cycle without a fix pauses about six epochs, and would meet the next one.
  options.gga_fault_every = 4;
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("zrw_gga_listener");
  korva::sim::TopicListener<NavSatFix> fixes(listener, "/korva/zrw/id001/zrw", rclcpp::QoS(10));
  korva::sim::TopicListener<std_msgs::msg::String> times(listener, "/korva/zrw/id001/time", rclcpp::QoS(10));

  Program program({KORVA_ZRW_PROGRAM});
  ASSERT_TRUE(program.waitFor("Fixed!...", 15s)) << program.output();
  const size_t epochs_from = sim.epochs().size();
  // Enough epochs for several of each kind, fixes and cycles without one alike.
  ASSERT_TRUE(korva::sim::waitUntil([&] { return sim.epochs().size() >= epochs_from + 15; }, 40s));
  const auto epochs = sim.epochs();
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        const auto last = times.last();
        return last && utcMsOf(last->data) >= epochs[epochs_from + 8].utc_ms;
      },
      30s))
      << program.output();

  const auto time_log = times.messages();
  const auto time_at = times.arrivals();
  const auto fix_log = fixes.messages();
  const auto fix_at = fixes.arrivals();
  size_t checked = 0, without = 0;
  for (size_t i = 0; i < time_log.size(); ++i) {
    const NavSatFix* before = fixBefore(fix_log, fix_at, time_at[i]);
    ASSERT_NE(before, nullptr);
    const NavSatFix& fix = *before;
    if (fix.status.status != 0) {
      ++without;
      continue;
    }
    const int64_t utc = utcMsOf(time_log[i].data);
    const auto epoch = std::find_if(epochs.begin(), epochs.end(), [&](const auto& e) { return e.utc_ms == utc; });
    ASSERT_NE(epoch, epochs.end()) << time_log[i].data;
    EXPECT_TRUE(epoch->whole) << "a fix from a GGA that did not give it: " << time_log[i].data;
    EXPECT_NEAR(fix.latitude, epoch->lat, 1e-5) << time_log[i].data;
    EXPECT_NEAR(fix.longitude, epoch->lon, 1e-5) << time_log[i].data;
    EXPECT_NEAR(fix.altitude, epoch->alt + 18.5, 0.1) << time_log[i].data;
    ++checked;
  }
  EXPECT_GE(checked, 4u);
  // A GGA with no satellite in use is a cycle without a fix, not a skipped one.
  if (GetParam() == korva::sim::GgaFault::no_satellites) {
    EXPECT_GE(without, 1u);
  }
  program.signal(SIGINT);
  EXPECT_EQ(exitCode(program.wait(10s)), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Gga, ZRWGgaFaults,
                         ::testing::Values(korva::sim::GgaFault::no_heights,
                                           korva::sim::GgaFault::no_position_heights,
                                           korva::sim::GgaFault::no_satellites),
                         [](const auto& info) {
                           switch (info.param) {
                             case korva::sim::GgaFault::no_heights: return std::string("NoHeights");
                             case korva::sim::GgaFault::no_position_heights: return std::string("NoPositionNoHeights");
                             default: return std::string("NoSatellites");
                           }
                         });

namespace {

// A receiver moving north-east whose speed changes every second, 20 to 26 knots over and over:
// each epoch a new position and, from one epoch to the next, a new speed.
std::vector<korva::sim::TrajectoryLeg> speedSteps() {
  std::vector<korva::sim::TrajectoryLeg> legs;
  for (int s = 0; s < 600; ++s) legs.push_back({1, 20.0 + s % 7, 45.0, 0.0});
  return legs;
}

// The epoch whose position a fix holds (epochs are metres apart, a fix within centimetres).
const korva::sim::NmeaEpoch* epochAt(const std::vector<korva::sim::NmeaEpoch>& epochs, const NavSatFix& fix) {
  for (const auto& e : epochs)
    if (std::abs(fix.latitude - e.lat) < 1e-5 && std::abs(fix.longitude - e.lon) < 1e-5) return &e;
  return nullptr;
}

struct RmcFaultCase {
  const char* name;
  korva::sim::RmcFault fault;
  int every;
  int64_t start_utc_ms;  // 0: the wall clock
};

void PrintTo(const RmcFaultCase& c, std::ostream* os) { *os << c.name; }

// 23:59:50 on 16 December 2026: the run crosses midnight.
constexpr int64_t kBeforeMidnight = 1797465590000;

}  // namespace

// Every few epochs the RMC leaves a field empty: each fix's time and speed are its own epoch's,
// or absent ("none", NaN) where its epoch gave none, never the previous epoch's.
class ZRWRmcFaults : public ::testing::TestWithParam<RmcFaultCase> {};

TEST_P(ZRWRmcFaults, EachFixHasItsOwnEpochsTimeAndSpeed) {
  const RmcFaultCase& c = GetParam();
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverOptions options;
  options.legs = speedSteps();
  options.rmc_fault = c.fault;
  options.rmc_fault_every = c.every;
  options.start_utc_ms = c.start_utc_ms;
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("zrw_rmc_listener");
  korva::sim::TopicListener<NavSatFix> fixes(listener, "/korva/zrw/id001/zrw", rclcpp::QoS(10));
  korva::sim::TopicListener<std_msgs::msg::String> times(listener, "/korva/zrw/id001/time", rclcpp::QoS(10));
  korva::sim::TopicListener<std_msgs::msg::Float32> speeds(listener, "/korva/zrw/id001/speed", rclcpp::QoS(10));

  Program program({KORVA_ZRW_PROGRAM});
  ASSERT_TRUE(program.waitFor("Fixed!...", 15s)) << program.output();
  ASSERT_TRUE(speeds.waitCount(14, 30s)) << program.output();
  const auto epochs = sim.epochs();
  auto faulty = [](const korva::sim::NmeaEpoch& e, std::initializer_list<korva::sim::RmcFault> faults) {
    return std::find(faults.begin(), faults.end(), e.rmc_fault) != faults.end();
  };
  using F = korva::sim::RmcFault;
  const auto fix_log = fixes.messages();
  const auto fix_at = fixes.arrivals();

  size_t own = 0, absent = 0;
  const auto time_log = times.messages();
  const auto time_at = times.arrivals();
  for (size_t i = 0; i < time_log.size(); ++i) {
    const NavSatFix* fix = fixBefore(fix_log, fix_at, time_at[i]);
    if (fix == nullptr || fix->status.status != 0) continue;
    const auto* e = epochAt(epochs, *fix);
    ASSERT_NE(e, nullptr) << "a fix at no epoch's position: " << fix->latitude << " " << fix->longitude;
    if (faulty(*e, {F::no_time, F::no_date})) {
      EXPECT_EQ(time_log[i].data, "none") << "for the epoch of " << e->utc_ms;
      ++absent;
    } else {
      EXPECT_EQ(utcMsOf(time_log[i].data), e->utc_ms) << time_log[i].data;
      ++own;
    }
  }
  const auto speed_log = speeds.messages();
  const auto speed_at = speeds.arrivals();
  for (size_t i = 0; i < speed_log.size(); ++i) {
    const NavSatFix* fix = fixBefore(fix_log, fix_at, speed_at[i]);
    if (fix == nullptr || fix->status.status != 0) continue;
    const auto* e = epochAt(epochs, *fix);
    ASSERT_NE(e, nullptr);
    if (faulty(*e, {F::no_speed, F::no_speed_course, F::void_no_speed, F::no_time})) {
      EXPECT_TRUE(std::isnan(speed_log[i].data)) << speed_log[i].data << " for the epoch of " << e->utc_ms;
      ++absent;
    } else {
      EXPECT_EQ(speed_log[i].data, std::trunc(e->speed_knots)) << "for the epoch of " << e->utc_ms;
      ++own;
    }
  }
  EXPECT_GE(absent, 3u);
  if (c.every > 1) {
    EXPECT_GE(own, 6u);
  }
  program.signal(SIGINT);
  EXPECT_EQ(exitCode(program.wait(10s)), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Rmc, ZRWRmcFaults,
                         ::testing::Values(RmcFaultCase{"NoSpeed", korva::sim::RmcFault::no_speed, 3, 0},
                                           RmcFaultCase{"NoSpeedNoCourse", korva::sim::RmcFault::no_speed_course, 3, 0},
                                           RmcFaultCase{"VoidNoSpeed", korva::sim::RmcFault::void_no_speed, 3, 0},
                                           RmcFaultCase{"NoTime", korva::sim::RmcFault::no_time, 3, 0},
                                           RmcFaultCase{"NoDateAcrossMidnight", korva::sim::RmcFault::no_date, 3,
                                                        kBeforeMidnight},
                                           RmcFaultCase{"NeverADate", korva::sim::RmcFault::no_date, 1,
                                                        kBeforeMidnight}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct StaleCase {
  const char* name;
  int freeze_after;
  int older_every;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

// A receiver that freezes on one epoch, or now and then sends one 6 s older than the last: no
// fix is published for an epoch not newer than the last fix, and such a cycle is one without a
// fix, counted towards the search's end.
class ZRWStaleEpochs : public ::testing::TestWithParam<StaleCase> {};

TEST_P(ZRWStaleEpochs, AreNotNewFixes) {
  const StaleCase& c = GetParam();
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverOptions options;
  options.legs = {{3600, 40.0, 45.0, 0.0}};
  options.freeze_after = c.freeze_after;
  options.older_every = c.older_every;
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("zrw_stale_listener");
  korva::sim::TopicListener<NavSatFix> fixes(listener, "/korva/zrw/id001/zrw", rclcpp::QoS(10));
  korva::sim::TopicListener<std_msgs::msg::String> times(listener, "/korva/zrw/id001/time", rclcpp::QoS(10));

  Program program({KORVA_ZRW_PROGRAM});
  ASSERT_TRUE(program.waitFor("Fixed!...", 15s)) << program.output();
  if (c.freeze_after > 0) {
    // Three cycles on the frozen epoch, each a search's try (the fix before counted as the first).
    EXPECT_TRUE(program.waitFor("No data. Searching... retry: 4\n", 60s)) << program.output();
  } else {
    // A few of the older epochs met.
    ASSERT_TRUE(korva::sim::waitUntil([&] { return sim.epochs().size() >= 5u * c.older_every; }, 40s));
    ASSERT_TRUE(times.waitCount(times.count() + 2, 5s));
  }
  const auto fix_log = fixes.messages();
  const auto fix_at = fixes.arrivals();
  const auto time_log = times.messages();
  const auto time_at = times.arrivals();
  int64_t last = 0;
  size_t published = 0;
  for (size_t i = 0; i < time_log.size(); ++i) {
    const NavSatFix* fix = fixBefore(fix_log, fix_at, time_at[i]);
    if (fix == nullptr || fix->status.status != 0) continue;
    const int64_t utc = utcMsOf(time_log[i].data);
    EXPECT_GT(utc, last) << "a fix not newer than the one before it: " << time_log[i].data;
    last = std::max(last, utc);
    ++published;
  }
  EXPECT_GE(published, 4u);
  program.signal(SIGINT);
  EXPECT_EQ(exitCode(program.wait(10s)), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Receiver, ZRWStaleEpochs,
                         ::testing::Values(StaleCase{"Frozen", 5, 0}, StaleCase{"OlderEpochs", 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct TimeBaseCase {
  const char* name;
  int64_t start_utc_ms;  // 0: the wall clock
  int jump_after;        // epochs with a fix before the receiver's time jumps (0: none)
  std::function<int64_t()> jump_to_ms;
  bool stale_date;
  bool went_back;  // the receiver's time goes back (a line says so) rather than forward
};

void PrintTo(const TimeBaseCase& c, std::ostream* os) { *os << c.name; }

// The wall clock in whole seconds, as the receiver's epochs fall.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() *
         1000;
}

constexpr int64_t kWeekMs = 7 * 86400000LL;

}  // namespace

// The receiver's time jumps for good: a reset to its default date, a week-number rollover, a
// date that stays the old day's after midnight, a start at its default date before the real
// one. Within a few cycles the program publishes fixes of the new epochs again, in order and
// without ending.
class ZRWTimeBase : public ::testing::TestWithParam<TimeBaseCase> {};

TEST_P(ZRWTimeBase, FixesFollowTheReceiversNewTime) {
  const TimeBaseCase& c = GetParam();
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::NmeaReceiverOptions options;
  options.legs = {{3600, 40.0, 45.0, 0.0}};
  options.start_utc_ms = c.start_utc_ms;
  options.time_jump_after = c.jump_after;
  options.time_jump_to_ms = c.jump_to_ms ? c.jump_to_ms() : 0;
  options.stale_date = c.stale_date;
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("zrw_time_base_listener");
  korva::sim::TopicListener<NavSatFix> fixes(listener, "/korva/zrw/id001/zrw", rclcpp::QoS(10));
  korva::sim::TopicListener<std_msgs::msg::String> times(listener, "/korva/zrw/id001/time", rclcpp::QoS(10));

  Program program({KORVA_ZRW_PROGRAM});
  ASSERT_TRUE(program.waitFor("Fixed!...", 15s)) << program.output();
  // Where the receiver's time jumped: the first epoch not a second after the one before.
  size_t jump = 0;
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        const auto epochs = sim.epochs();
        for (size_t e = 1; e < epochs.size(); ++e)
          if (epochs[e].utc_ms - epochs[e - 1].utc_ms != 1000) return (jump = e) > 0;
        return false;
      },
      40s));
  // The fixes published for epochs the receiver sent from its jump on, oldest first.
  auto newFixes = [&] {
    const auto epochs = sim.epochs();
    const auto fix_log = fixes.messages();
    const auto fix_at = fixes.arrivals();
    const auto time_log = times.messages();
    const auto time_at = times.arrivals();
    std::vector<int64_t> out;
    for (size_t i = 0; i < time_log.size(); ++i) {
      const NavSatFix* fix = fixBefore(fix_log, fix_at, time_at[i]);
      if (fix == nullptr || fix->status.status != 0) continue;
      const int64_t utc = utcMsOf(time_log[i].data);
      // The time text has whole seconds.
      for (size_t e = jump; e < epochs.size(); ++e)
        if (epochs[e].utc_ms / 1000 * 1000 == utc) out.push_back(utc);
    }
    return out;
  };
  // A few cycles: refused epochs each wait a search's pause.
  ASSERT_TRUE(korva::sim::waitUntil([&] { return !newFixes().empty(); }, korva::sim::scaled(30s)))
      << program.output();
  ASSERT_TRUE(korva::sim::waitUntil([&] { return newFixes().size() >= 5; }, 20s)) << program.output();
  const auto published = newFixes();
  for (size_t i = 1; i < published.size(); ++i) EXPECT_GT(published[i], published[i - 1]);
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
  const std::string out = program.output();
  size_t lines = 0;
  for (size_t at = out.find("The receiver's time went back"); at != std::string::npos;
       at = out.find("The receiver's time went back", at + 1))
    ++lines;
  EXPECT_EQ(lines, c.went_back ? 1u : 0u) << out;
  program.signal(SIGINT);
  EXPECT_EQ(exitCode(program.wait(10s)), 0) << program.output();
}

// 00:00:00 on 1 January 2000 and 6 January 1980: the defaults receivers start from.
constexpr int64_t kReceiverDefault2000 = 946684800000;
constexpr int64_t kReceiverDefault1980 = 315964800000;

INSTANTIATE_TEST_SUITE_P(
    Receiver, ZRWTimeBase,
    ::testing::Values(TimeBaseCase{"ResetToItsDefaultDate", 0, 12, [] { return kReceiverDefault2000; }, false, true},
                      TimeBaseCase{"WeekRollover", 0, 12, [] { return wallMs() - 1024 * kWeekMs; }, false, true},
                      TimeBaseCase{"DateLagsAfterMidnight", kBeforeMidnight - 20000, 0, {}, true, true},
                      TimeBaseCase{"StartsAtItsDefaultDate", kReceiverDefault1980, 8, [] { return wallMs(); }, false,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });
