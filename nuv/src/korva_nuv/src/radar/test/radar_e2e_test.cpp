// The real program on a board root laid out from the factory tree, the simulated radar in this
// process: topics seen by other processes, reports to values, "frequency" through the parameter
// services, the browser push and its new-data rule, a missing port, and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/radar60.hpp>
#include <korva/sim/topic_listener.hpp>
#include <rclcpp/rclcpp.hpp>
#include <geometry_msgs/msg/vector3_stamped.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korva::sim::Clock;
using korva::sim::exitCode;
using korva::sim::medianGap;
using korva::sim::Program;
using korva::sim::TopicListener;
using korva::sim::radarFrame;

namespace {

const char* const kParamFile = "/opt/korva/config/current/radar/launch_param_radar.yaml";
const char* const kNode = "/korva_radar_id001_nuv_radar";
// How long the program waits for a frame before it calls the radar lost.
constexpr auto kSilence = 5s;
const char* const kSilenceLost = "Radar lost (no frame for 5 s)";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

void layOut(korva::sim::BoardRoot& board) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nradar\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
}

// The program's topics as they arrive in this process.
struct Topics {
  korva::sim::ListenerNode node{"radar_e2e_listener"};
  TopicListener<std_msgs::msg::String> status{node, "/korva/radar/id001/human/status", rclcpp::QoS(10)};
  TopicListener<std_msgs::msg::Float32> heart{node, "/korva/radar/id001/heart/rate", rclcpp::QoS(10)};

  bool waitFor(std::chrono::milliseconds timeout, const std::string& text, float heart_rate) {
    return korva::sim::waitUntil(
        [&] {
          const auto s = status.last();
          const auto h = heart.last();
          return s && h && s->data == text && h->data == heart_rate;
        },
        timeout);
  }
  // Some report has been decoded: the status is no longer the start value.
  bool waitForReports(std::chrono::milliseconds timeout) {
    return korva::sim::waitUntil([&] { const auto s = status.last(); return s && s->data != "none"; }, timeout);
  }
  bool waitForHeart(std::chrono::milliseconds timeout, float heart_rate) {
    return korva::sim::waitUntil([&] { const auto h = heart.last(); return h && h->data == heart_rate; }, timeout);
  }
};

std::unique_ptr<Program> echoOnce(const std::string& leaf, const std::string& type) {
  return std::make_unique<Program>(
      std::vector<std::string>{KORVA_ROS2_TOOL, "topic", "echo", "/korva/radar/id001" + leaf, type, "--once"});
}

DeviceRadarStatus parse(const webhub::testing::Frame& f) {
  DeviceRadarStatus s;
  EXPECT_FALSE(f.text);
  EXPECT_TRUE(s.ParseFromString(f.data));
  return s;
}

}  // namespace

TEST(RadarEndToEnd, ReportsParameterBrowserAndStop) {
  ASSERT_EQ(korva::sim::busyPort(5560), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::Radar60Options options;
  options.frames_per_second = 0;  // only the frames this test sends
  korva::sim::Radar60Sim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  Topics topics;

  Program program({KORVA_RADAR_PROGRAM});
  ASSERT_TRUE(program.waitFor("NUV Radar Ready. NUV Version: 3.4.0", 10s)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Node name: nuv_radar"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 0\n"
                     "c_uart_path: /dev/ttySTM1\np_frequency: 5\n==============================\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Korva Web Socket Radar GUI Ready: 5560"), std::string::npos);
  // The radar thread's lines, in order; the main thread's own lines may come between them.
  ASSERT_TRUE(program.waitFor("Real-time data transfer mode ON!\n", 5s)) << program.output();
  {
    const std::string started = program.output();
    const auto status = started.find("serial status: 1\n");
    ASSERT_NE(status, std::string::npos) << started;
    EXPECT_LT(status, started.find("Real-time data transfer mode ON!\n")) << started;
  }
  ASSERT_TRUE(sim.waitForFrame(0x84, 0x0F, 2000));
  EXPECT_EQ(sim.received(), (std::vector<std::vector<unsigned char>>{
                                {0x53, 0x59, 0x84, 0x0F, 0x00, 0x01, 0x00, 0x40, 0x54, 0x43}}));

  // Before the radar reports: the start values, in other processes.
  {
    std::vector<std::unique_ptr<Program>> echoes;
    echoes.push_back(echoOnce("/human/status", "std_msgs/msg/String"));
    echoes.push_back(echoOnce("/heart/rate", "std_msgs/msg/Float32"));
    echoes.push_back(echoOnce("/breath/rate", "std_msgs/msg/Float32"));
    echoes.push_back(echoOnce("/human/activity", "std_msgs/msg/Int32"));
    echoes.push_back(echoOnce("/human/distance", "std_msgs/msg/Float32"));
    echoes.push_back(echoOnce("/human/position", "geometry_msgs/msg/Vector3Stamped"));
    const char* const expected[] = {"data: none", "data: 0", "data: 0", "data: 0", "data: 0", "x: 0"};
    for (size_t i = 0; i < echoes.size(); ++i) {
      SCOPED_TRACE(expected[i]);
      const int status = echoes[i]->wait(15s);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << echoes[i]->output();
      EXPECT_NE(echoes[i]->output().find(expected[i]), std::string::npos) << echoes[i]->output();
    }
    EXPECT_NE(echoes[5]->output().find("frame_id: base_link"), std::string::npos) << echoes[5]->output();
  }
  const auto matched = Clock::now() + 200ms;  // this process's reader may match later than the tools
  korva::sim::waitUntil([&] { return topics.status.arrivals(matched).size() >= 6; }, 10s);
  const auto gap_5hz = medianGap(topics.status.arrivals(matched));
  EXPECT_GT(gap_5hz, 150ms);
  EXPECT_LT(gap_5hz, 260ms);

  // A presence report, then a heart report: one device cycle.
  sim.send(radarFrame(0x80, 0x01, {1}));
  sim.send(radarFrame(0x85, 0x02, {72}));
  ASSERT_TRUE(topics.waitFor(3s, "Someone is here", 72.0f));

  // Nobody was connected: the cycle's status waits and a new client gets it at once.
  std::this_thread::sleep_for(500ms);
  webhub::testing::WsTestClient client;
  const auto connected = Clock::now();
  ASSERT_TRUE(client.connect(5560));
  client.send("frames from the browser change nothing");
  {
    // Without the waiting status nothing would come before the silence clears the values.
    auto f = client.next(kSilence - 1s);
    ASSERT_TRUE(f);
    EXPECT_LT(f->at - connected, kSilence - 1s);
    const DeviceRadarStatus s = parse(*f);
    EXPECT_EQ(s.heart_rate(), "72");
    EXPECT_EQ(s.human_status(), "Someone is here");
    EXPECT_EQ(s.breath_rate(), "0");
    EXPECT_EQ(s.body_signs(), "0");
    EXPECT_EQ(s.human_distance(), "0.000000");
    EXPECT_TRUE(s.has_heart_wave_5());
    EXPECT_FALSE(s.has_name_space());
  }
  // The radar is silent: no cycle completes, nothing more is sent.
  EXPECT_FALSE(client.next(800ms));

  // Reports waiting together are all taken in one cycle, each by the decoder of its class: the
  // newest of each kind wins and none is lost to the other decoder.
  {
    std::vector<unsigned char> burst;
    for (const auto& f : {radarFrame(0x80, 0x01, {0}), radarFrame(0x80, 0x02, {2}), radarFrame(0x85, 0x02, {60}),
                          radarFrame(0x85, 0x02, {61})})
      burst.insert(burst.end(), f.begin(), f.end());
    sim.send(burst);
    auto f = client.next(2s);
    ASSERT_TRUE(f);
    const DeviceRadarStatus s = parse(*f);
    EXPECT_EQ(s.human_status(), "Someone moving");
    EXPECT_EQ(s.heart_rate(), "61");
  }
  EXPECT_TRUE(topics.waitFor(2s, "Someone moving", 61.0f));

  // "frequency" 1: topics once a second, while device cycles and pushes stay at 200 ms.
  Program tool({KORVA_ROS2_TOOL, "param", "set", kNode, "frequency", "1"});
  ASSERT_EQ(exitCode(tool.wait(20s)), 0) << tool.output();
  EXPECT_EQ(YAML::Load(board.read(kParamFile))["p1"]["value"].as<int>(), 1);
  std::this_thread::sleep_for(1500ms);
  std::atomic<bool> reporting{true};
  const size_t lost_before = occurrences(program.output(), kSilenceLost);
  std::thread radar([&] {  // a radar reporting every 50 ms for three seconds
    for (int i = 0; i < 60 && reporting; ++i) {
      sim.send(radarFrame(0x80, 0x03, {static_cast<unsigned char>(i)}));
      sim.send(radarFrame(0x81, 0x02, {static_cast<unsigned char>(10 + i)}));
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto window = Clock::now();
  std::vector<Clock::time_point> pushes;
  std::string last_body_signs;
  while (auto f = client.next(1s)) {
    pushes.push_back(f->at);
    last_body_signs = parse(*f).body_signs();
  }
  reporting = false;
  radar.join();
  EXPECT_GE(pushes.size(), 10u);
  EXPECT_EQ(last_body_signs, "59");
  const auto push_gap = medianGap(pushes);
  EXPECT_GT(push_gap, 170ms);
  EXPECT_LT(push_gap, 300ms);
  const auto topic_gap = medianGap(topics.status.arrivals(window));
  EXPECT_GT(topic_gap, 900ms);
  EXPECT_LT(topic_gap, 1150ms);

  // SIGTERM while the radar is silent, just as the reader starts to wait out another silence (it
  // reports the radar lost, asks it to report and waits again): every thread ends without that
  // wait, and the program returns 0.
  ASSERT_TRUE(korva::sim::waitUntil([&] { return occurrences(program.output(), kSilenceLost) > lost_before; }, 30s))
      << program.output();
  EXPECT_TRUE(program.waitFor("Connected to web bridge Radar, client count: 1", 1s));
  const auto stop = Clock::now();
  program.signal(SIGTERM);
  const int status = program.wait(30s);
  ASSERT_NE(status, -1) << "still running";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop);
  EXPECT_LT(took, kSilence - 1s) << took.count() << " ms";  // a second for this test's late look at the line
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.output();
  EXPECT_EQ(program.output().find("Web bridge Radar"), std::string::npos) << program.output();
}

// A port that is not there: reported once, the start values are shown as what they are (one
// status to the browser, not one per cycle), and the radar is taken up once it appears.
TEST(RadarEndToEnd, MissingPortThenARadarAppears) {
  ASSERT_EQ(korva::sim::busyPort(5560), "");
  korva::sim::BoardRoot board;
  layOut(board);  // nothing at /dev/ttySTM1
  Topics topics;
  Program program({KORVA_RADAR_PROGRAM});
  ASSERT_TRUE(program.waitFor("serial status: 0\n", 10s)) << program.output();
  EXPECT_NE(program.output().find("Error 2 opening /dev/ttySTM1: No such file or directory"), std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("Real-time data transfer mode ON!"), std::string::npos);

  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5560));
  {
    auto f = client.next(3s);
    ASSERT_TRUE(f);
    const DeviceRadarStatus s = parse(*f);
    EXPECT_EQ(s.human_status(), "none");
    EXPECT_EQ(s.heart_rate(), "0");
  }
  EXPECT_FALSE(client.next(700ms));
  EXPECT_TRUE(topics.waitFor(3s, "none", 0.0f));

  korva::sim::Radar60Options options;
  options.frames_per_second = 20;
  options.script = {{1e9, true, 1, 5, 1.0, 0, 1.0, 0, 0, 0, 15, 72}};
  korva::sim::Radar60Sim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  ASSERT_TRUE(sim.waitForFrame(0x84, 0x0F, 5000)) << program.output();
  EXPECT_TRUE(topics.waitForHeart(5s, 72.0f)) << program.output();
  EXPECT_TRUE(topics.waitForReports(1s));
  EXPECT_TRUE(client.next(1s));
  EXPECT_TRUE(program.waitFor("Radar reports again", 5s)) << program.output();
  const std::string out = program.output();
  EXPECT_EQ(out.find("Error 2 opening"), out.rfind("Error 2 opening")) << "reported more than once:\n" << out;

  program.signal(SIGTERM);
  const int status = program.wait(3s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The radar's simulator is killed while the program runs: the hang-up is logged once, the old
// vital signs are no longer shown as current, and a new radar on the port is taken up.
TEST(RadarEndToEnd, KilledRadarIsSeenAndItsReplacementTakenUp) {
  ASSERT_EQ(korva::sim::busyPort(5560), "");
  korva::sim::BoardRoot board;
  layOut(board);
  const std::vector<std::string> radar_args = {KORVA_SIM_RADAR60, "--root", board.dir(), "--port", "/dev/ttySTM1",
                                               "--rate", "20"};
  auto radar = std::make_unique<Program>(radar_args);
  ASSERT_TRUE(radar->waitFor(board.dir(), 5s)) << radar->output();
  Topics topics;
  Program program({KORVA_RADAR_PROGRAM});
  ASSERT_TRUE(topics.waitForReports(10s)) << program.output();

  radar->signal(SIGKILL);
  radar->wait(5s);
  ASSERT_TRUE(program.waitFor("Radar lost (port /dev/ttySTM1 hung up)", 3s)) << program.output();
  EXPECT_TRUE(topics.waitFor(2s, "none", 0.0f));

  radar = std::make_unique<Program>(radar_args);
  ASSERT_TRUE(radar->waitFor(board.dir(), 5s)) << radar->output();
  EXPECT_TRUE(topics.waitForReports(5s)) << program.output();
  EXPECT_TRUE(program.waitFor("Radar reports again", 5s)) << program.output();
  const std::string out = program.output();
  EXPECT_EQ(out.find("Radar lost"), out.rfind("Radar lost")) << "logged more than once:\n" << out;

  program.signal(SIGTERM);
  EXPECT_EQ(exitCode(program.wait(3s)), 0) << program.output();
}

// At 20 frames a second the program keeps up: a new heart rate reaches the topic within a second
// of the radar sending it (the radar sends one every half second), however long it has run.
TEST(RadarEndToEnd, TwentyFramesASecondStayCurrent) {
  ASSERT_EQ(korva::sim::busyPort(5560), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::Radar60Options options;
  options.frames_per_second = 20;
  options.script = {{8, true, 1, 5, 1.0, 0, 1.0, 0, 0, 0, 15, 70}, {1e9, true, 1, 5, 1.0, 0, 1.0, 0, 0, 0, 15, 100}};
  korva::sim::Radar60Sim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  Topics topics;
  Program program({KORVA_RADAR_PROGRAM});
  ASSERT_TRUE(korva::sim::waitUntil([&] { return sim.realtimeMode(); }, 10s)) << program.output();
  const auto change = Clock::now() + 8s;
  ASSERT_TRUE(topics.waitForHeart(5s, 70.0f)) << program.output();
  ASSERT_TRUE(topics.waitForHeart(15s, 100.0f));
  const auto messages = topics.heart.messages();
  const auto arrivals = topics.heart.arrivals();
  size_t first = 0;
  while (messages[first].data != 100.0f) ++first;
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[first] - change).count();
  EXPECT_LT(late, 1500) << "ms after the change";
  program.signal(SIGTERM);
  EXPECT_EQ(exitCode(program.wait(3s)), 0) << program.output();
}

// A line that cuts frames short and flips bits: only what the simulated person gave is ever
// published, and the damage is counted in the log rather than shown.
TEST(RadarEndToEnd, DamagedFramesNeverBecomeValues) {
  ASSERT_EQ(korva::sim::busyPort(5560), "");
  korva::sim::BoardRoot board;
  layOut(board);
  korva::sim::Radar60Options options;
  options.frames_per_second = 40;
  options.script = {{1e9, true, 1, 5, 1.0, 0, 1.0, 0, 0, 0, 15, 72}};
  options.noise.truncated = 0.15;
  options.noise.flipped = 0.15;
  options.noise.seed = 7;
  korva::sim::Radar60Sim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  Topics topics;
  const std::string prefix = "/korva/radar/id001";
  TopicListener<std_msgs::msg::Float32> breath{topics.node, prefix + "/breath/rate", rclcpp::QoS(10)};
  TopicListener<std_msgs::msg::Int32> activity{topics.node, prefix + "/human/activity", rclcpp::QoS(10)};
  TopicListener<std_msgs::msg::Float32> distance{topics.node, prefix + "/human/distance", rclcpp::QoS(10)};
  TopicListener<geometry_msgs::msg::Vector3Stamped> position{topics.node, prefix + "/human/position",
                                                             rclcpp::QoS(10)};
  Program program({KORVA_RADAR_PROGRAM});
  ASSERT_TRUE(topics.waitForHeart(10s, 72.0f)) << program.output();
  const uint64_t seen = sim.framesSent();
  ASSERT_TRUE(korva::sim::waitUntil([&] { return sim.framesSent() >= seen + 300; }, 20s));
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        const auto b = breath.last(), d = distance.last();
        const auto a = activity.last();
        return b && a && d && b->data == 15.0f && a->data == 5 && d->data == 1.0f;
      },
      5s));

  for (const auto& m : topics.heart.messages()) EXPECT_TRUE(m.data == 0.0f || m.data == 72.0f) << m.data;
  for (const auto& m : breath.messages()) EXPECT_TRUE(m.data == 0.0f || m.data == 15.0f) << m.data;
  for (const auto& m : activity.messages()) EXPECT_TRUE(m.data == 0 || m.data == 5) << m.data;
  for (const auto& m : distance.messages()) EXPECT_TRUE(m.data == 0.0f || m.data == 1.0f) << m.data;
  for (const auto& m : position.messages())
    EXPECT_TRUE(m.vector.x == 0.0 && m.vector.z == 0.0 && (m.vector.y == 0.0 || m.vector.y == 1.0))
        << m.vector.x << " " << m.vector.y << " " << m.vector.z;
  for (const auto& m : topics.status.messages())
    EXPECT_TRUE(m.data == "none" || m.data == "Someone is here" || m.data == "Someone stop") << m.data;
  EXPECT_TRUE(program.waitFor("Radar frame dropped", 5s)) << program.output();

  program.signal(SIGTERM);
  EXPECT_EQ(exitCode(program.wait(3s)), 0) << program.output();
}
