// The real program on a board root laid out from the factory tree, its ranger simulated on a
// pseudo-terminal: ranges over DDS in this process, "frequency" set by the ros2 tool from
// another process, the browser push, and the failures that end the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/ultrasonic.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/range.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"

using namespace std::chrono_literals;
using korva::sim::Clock;
using korva::sim::exitCode;
using korva::sim::medianGap;
using korva::sim::Program;
using sensor_msgs::msg::Range;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const char* const kLaunchConfig = "/opt/korva/config/current/sonar/launch_config_sonar.yaml";

// A sonar board: the factory tree with the device type set to sonar.
void layOut(korva::sim::BoardRoot& board) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nsonar\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  // System tools the framework runs are the recording stubs.
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
}

}  // namespace

TEST(SonarEndToEnd, RangeParameterBrowserAndStop) {
  ASSERT_EQ(korva::sim::busyPort(5540), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::UltrasonicSim sim({.distance_mm = 1500, .period_ms = 20});
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();

  korva::sim::ListenerNode listener("sonar_e2e_listener");
  korva::sim::TopicListener<Range> ranges(listener, "/korva/sonar/id001/range", rclcpp::QoS(10));

  Program program({KORVA_SONAR_PROGRAM});
  ASSERT_TRUE(program.waitFor("NUV Sonar Ready. NUV Version: 3.4.0", 10s)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Node name: nuv_snr"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 0\n"
                     "c_uart_path: /dev/ttySTM1\nc_min_range: 0.2\nc_max_range: 2\np_frequency: 10\n"
                     "==============================\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(program.waitFor("Pinging Sonar Sensor @ /dev/ttySTM1", 3s)) << program.output();

  // Ten ranges a second of 1.5 m, with the bare frame id.
  // What the program sent before our reader had matched its writer arrives in one burst once it
  // has: the gaps count from after the first arrival.
  ASSERT_TRUE(ranges.waitCount(1, 6s)) << program.output();
  const size_t first = ranges.count();
  ASSERT_TRUE(ranges.waitCount(first + 8, 6s)) << program.output();
  {
    const auto gap = medianGap(ranges.arrivals(), first);
    EXPECT_GT(gap, 85ms);
    EXPECT_LT(gap, korva::sim::scaled(140ms));
    const Range r = *ranges.last();
    EXPECT_FLOAT_EQ(r.range, 1.5f);
    EXPECT_EQ(r.header.frame_id, "base_link");
    EXPECT_EQ(r.radiation_type, Range::ULTRASOUND);
    EXPECT_FLOAT_EQ(r.field_of_view, 0.5f);
    EXPECT_FLOAT_EQ(r.min_range, 0.2f);
    EXPECT_FLOAT_EQ(r.max_range, 2.0f);
    EXPECT_GT(r.header.stamp.sec, 1600000000);
  }

  // "frequency" 20 from another process: 50 ms from the next pass.
  Program tool({KORVA_ROS2_TOOL, "param", "set", "/korva_sonar_id001_nuv_snr", "frequency", "20"});
  ASSERT_EQ(exitCode(tool.wait(20s)), 0) << tool.output();
  std::this_thread::sleep_for(900ms);  // reload after 500 ms
  const size_t from = ranges.count();
  ASSERT_TRUE(ranges.waitCount(from + 12, 4s));
  {
    const auto gap = medianGap(ranges.arrivals(), from);
    EXPECT_GT(gap, 40ms);
    EXPECT_LT(gap, korva::sim::scaled(75ms));
  }

  // The browser gets range and limits every 100 ms whatever it sends.
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5540));
    client.send(std::string("\x0a\x05reset", 7));
    client.send("not a message");
    std::vector<Clock::time_point> frames;
    for (int i = 0; i < 8; ++i) {
      auto f = client.next(2500ms);
      ASSERT_TRUE(f);
      EXPECT_FALSE(f->text);
      DeviceSonarStatus s;
      ASSERT_TRUE(s.ParseFromString(f->data));
      EXPECT_FLOAT_EQ(s.range(), 1.5f);
      EXPECT_FLOAT_EQ(s.max_range(), 2.0f);
      EXPECT_FLOAT_EQ(s.min_range(), 0.2f);
      EXPECT_FALSE(s.has_name_space());
      EXPECT_FALSE(s.has_sonar_hz());
      EXPECT_FALSE(s.has_field_of_view());
      frames.push_back(f->at);
    }
    const auto gap = medianGap(frames, 1);
    EXPECT_GT(gap, 75ms);
    EXPECT_LT(gap, korva::sim::scaled(140ms));
    EXPECT_TRUE(program.waitFor("Connected to web bridge sonar, client count: 1", 1s));
  }
  EXPECT_TRUE(program.waitFor("Disconnected from web bridge sonar, client count: 0", 3s));
  EXPECT_FLOAT_EQ(ranges.last()->range, 1.5f);

  // Two browsers: when the newer leaves, the older one is pushed to.
  {
    webhub::testing::WsTestClient older, newer;
    ASSERT_TRUE(older.connect(5540));
    ASSERT_TRUE(older.next(1s));
    ASSERT_TRUE(newer.connect(5540));
    ASSERT_TRUE(newer.next(1s));
    newer.close();
    ASSERT_TRUE(program.waitFor("Disconnected from web bridge sonar, client count: 1", 3s));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(older.next(1s)) << i;
  }

  // The sensor sends faster than the program reads: a new distance is on the topic within two
  // passes, however long the program has run.
  {
    const size_t before = ranges.count();
    sim.setDistance(800);
    ASSERT_TRUE(korva::sim::waitUntil([&] { return ranges.last()->range == 0.8f; }, 3s));
    const std::vector<Range> seen = ranges.messages();
    size_t first = before;
    while (first < seen.size() && seen[first].range != 0.8f) ++first;
    EXPECT_LE(first - before, 2u) << "passes before the new distance";
  }

  // SIGINT: the executor returns and the program stops in order.
  program.signal(SIGINT);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(exitCode(status), 0) << program.output();
}

// A sensor that stops while the program runs is seen within one read limit (1 s), not after the
// frames it sent before.
TEST(SonarEndToEnd, SensorStoppingMidRunEndsTheProgram) {
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::UltrasonicSim sim({.distance_mm = 1500, .period_ms = 20});
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  korva::sim::ListenerNode listener("sonar_stop_listener");
  korva::sim::TopicListener<Range> ranges(listener, "/korva/sonar/id001/range", rclcpp::QoS(10));

  Program program({KORVA_SONAR_PROGRAM});
  ASSERT_TRUE(ranges.waitCount(20, 10s)) << program.output();
  sim.setSilent(true);
  const auto stopped = Clock::now();
  const int status = program.wait(10s);
  ASSERT_NE(status, -1) << "still running: " << program.output();
  EXPECT_EQ(exitCode(status), 1) << program.output();
  EXPECT_NE(program.output().find("No valid distance frame"), std::string::npos) << program.output();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  EXPECT_LT(duration_cast<milliseconds>(ranges.arrivals().back() - stopped).count(), 500)
      << "ms of ranges published after the sensor stopped";
  // One read limit, then the program's own ending, which a sanitizer build slows.
  EXPECT_LT(Clock::now() - stopped, korva::sim::scaled(milliseconds(3000)));
}

// Cases that end the program with a failure status, which makes the service manager restart it.
TEST(SonarEndToEnd, FailuresEndTheProgram) {
  struct Case {
    const char* what;
    bool silent;
    bool drop_max_range;
    const char* text;
  } cases[] = {
      {"silent sensor", true, false, "No valid distance frame"},
      {"no node.max_range", false, true, "node.max_range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korva::sim::BoardRoot board;
    layOut(board);
    if (c.drop_max_range) {
      YAML::Node config = YAML::Load(board.read(kLaunchConfig));
      config["node"].remove("max_range");
      board.write(kLaunchConfig, YAML::Dump(config));
    }
    korva::sim::UltrasonicSim sim({.distance_mm = 1500, .period_ms = 20});
    sim.setSilent(c.silent);
    sim.port().linkInto(board.dir(), "/dev/ttySTM1");
    sim.start();

    Program program({KORVA_SONAR_PROGRAM});
    const int status = program.wait(10s);
    ASSERT_NE(status, -1) << "still running: " << program.output();
    EXPECT_EQ(exitCode(status), 1) << program.output();
    EXPECT_NE(program.output().find(c.text), std::string::npos) << program.output();
  }
}
