// The real program on the board simulator (its CAN socket connected to sim_k8_motors), on a
// board root laid out from the factory tree: START frames, speeds from another process, the
// parameter, the browser push, the stop; and a board without "can0".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float32.hpp>

using namespace std::chrono_literals;
using korva::sim::Clock;
using korva::sim::exitCode;
using korva::sim::Program;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

void layOut(korva::sim::BoardRoot& board, const std::string& interface) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nk8\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    interface: \"" + interface +
                                     "\"\n    peer: /sim/can0.sock\n");
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);  // recording stubs
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Publishes one speed once the program's subscription has matched; returns once it has it.
void publishSpeed(rclcpp::Node& node, int topic, float speed) {
  std_msgs::msg::Float32 msg;
  msg.data = speed;
  ASSERT_TRUE(korva::sim::publishOnce(node, "/korva/k8/id001/motor_" + std::to_string(topic) + "_speed", msg, 20s));
}

}  // namespace

TEST(K8EndToEnd, MotorsParameterBrowserAndStop) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  korva::sim::BoardRoot board;
  layOut(board, "can0");
  Program motors({KORVA_K8_MOTORS, "--root", board.dir(), "--report", "0"});
  ASSERT_TRUE(motors.waitFor("listening", 5s)) << motors.output();

  auto writer = std::make_shared<rclcpp::Node>("k8_e2e_writer");
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV K8 Ready. NUV Version: 3.4.0", 10s)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Node name: nuv_k8"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 0\n"
                     "p_frequency: 1\n==============================\n"),
            std::string::npos)
      << out;

  // Within the first second the socket is not open yet: the speed is a failed send. On a loaded
  // machine the subscription may match only after the socket opened; the speed is then a frame.
  publishSpeed(*writer, 0, 0.5f);
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        const std::string o = program.output();
        return o.find("Failed to send CAN frame") != std::string::npos || o.find("Motor 1 0.5") != std::string::npos;
      },
      5s))
      << program.output();
  const std::string first = program.output();
  const bool early = first.find("Failed to send CAN frame") != std::string::npos;
  // The four zero speeds and START frames, and the late speed's.
  const size_t frames = early ? 8u : 9u;
  if (!early) {
    // The socket opens a second before "Starting motors": a speed in that second reaches the bus
    // ahead of the START frames.
    EXPECT_TRUE(motors.waitFor("speed 1 0.5", 2s)) << motors.output();
  }

  // START to 1, 2, 3, 4 in this order, once.
  ASSERT_TRUE(program.waitFor("Starting motors", 4s)) << program.output();
  ASSERT_TRUE(motors.waitFor("start 4", 2s)) << motors.output();
  std::this_thread::sleep_for(300ms);
  {
    const std::string sim = motors.output();
    EXPECT_LT(sim.find("start 1"), sim.find("start 2"));
    EXPECT_LT(sim.find("start 2"), sim.find("start 3"));
    EXPECT_LT(sim.find("start 3"), sim.find("start 4"));
    EXPECT_EQ(occurrences(sim, "frame "), frames) << sim;
    EXPECT_NE(sim.find("frame 1 91 00 00 00 00 00 00 00"), std::string::npos) << sim;
  }

  // A speed from another process: one frame and the "Motor" line.
  Program pub({KORVA_ROS2_TOOL, "topic", "pub", "/korva/k8/id001/motor_2_speed", "std_msgs/msg/Float32",
               "{data: 1.5}", "--once"});
  ASSERT_EQ(exitCode(pub.wait(20s)), 0) << pub.output();
  EXPECT_TRUE(motors.waitFor("frame 3 94 00 00 C0 3F 88 13 00", 3s)) << motors.output();
  EXPECT_TRUE(program.waitFor("Motor 3 1.5", 1s)) << program.output();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(occurrences(motors.output(), "frame "), frames + 1) << motors.output();

  // "frequency" is taken and stored, and nothing runs on it.
  Program param({KORVA_ROS2_TOOL, "param", "set", "/korva_k8_id001_nuv_k8", "frequency", "50"});
  ASSERT_EQ(exitCode(param.wait(20s)), 0) << param.output();
  std::this_thread::sleep_for(700ms);

  // The browser: one empty binary frame a second; what it sends changes nothing.
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5550));
    client.send("\x0a\x04stop");
    // The period is the median gap: on a busy machine one frame can come late and the next
    // close behind it, as the push keeps its schedule.
    std::vector<Clock::time_point> at;
    for (int i = 0; i < 6; ++i) {
      auto f = client.next(10s);
      ASSERT_TRUE(f);
      EXPECT_FALSE(f->text);
      EXPECT_EQ(f->data.size(), 0u);
      at.push_back(f->at);
    }
    const auto gap = korva::sim::medianGap(at);
    EXPECT_GT(gap, 850ms);
    EXPECT_LT(gap, korva::sim::scaled(1250ms));
    EXPECT_TRUE(program.waitFor("Connected to web bridge K8, client count: 1", 1s));
  }
  EXPECT_TRUE(program.waitFor("Disconnected from web bridge K8, client count: 0", 3s));
  EXPECT_EQ(occurrences(motors.output(), "frame "), frames + 1) << motors.output();

  // SIGTERM: zero speed to all four motors before the socket closes.
  program.signal(SIGTERM);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(exitCode(status), 0) << program.output();
  ASSERT_TRUE(motors.waitFor("frame 4 94 00 00 00 00 88 13 00", 2s)) << motors.output();
  const std::string sim = motors.output();
  for (int m = 1; m <= 4; ++m) {
    EXPECT_NE(sim.find("frame " + std::to_string(m) + " 94 00 00 00 00 88 13 00"), std::string::npos) << m;
  }
}

TEST(K8EndToEnd, BoardWithoutCan0KeepsTheNodeUp) {
  korva::sim::BoardRoot board;
  layOut(board, "");
  Program motors({KORVA_K8_MOTORS, "--root", board.dir(), "--report", "0"});
  ASSERT_TRUE(motors.waitFor("listening", 5s)) << motors.output();
  Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  // A second after start-up, however late a loaded machine runs it.
  ASSERT_TRUE(program.waitFor("Error binding CAN socket", 20s)) << program.output();

  auto writer = std::make_shared<rclcpp::Node>("k8_e2e_writer");
  publishSpeed(*writer, 1, 0.25f);
  EXPECT_TRUE(program.waitFor("Failed to send CAN frame", 10s)) << program.output();
  EXPECT_EQ(program.wait(500ms), -1) << "the node ended: " << program.output();
  EXPECT_EQ(motors.output().find("frame "), std::string::npos) << motors.output();
}

// Every signal that would end or freeze the program stops the four motors first: a dropped
// session, the quit key, a closed output pipe, user and timer signals, a real-time thread over
// its CPU limit, the terminal's stop key.
TEST(K8EndToEnd, EverySignalThatEndsTheProgramStopsTheMotorsFirst) {
  ASSERT_EQ(korva::sim::busyPort(5550), "");
  auto writer = std::make_shared<rclcpp::Node>("k8_e2e_writer");
  for (int sig : {SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGTSTP}) {
    SCOPED_TRACE(strsignal(sig));
    korva::sim::BoardRoot board;
    layOut(board, "can0");
    Program motors({KORVA_K8_MOTORS, "--root", board.dir(), "--report", "0"});
    ASSERT_TRUE(motors.waitFor("listening", 5s)) << motors.output();
    Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
    ASSERT_TRUE(program.waitFor("Starting motors", 15s)) << program.output();
    ASSERT_TRUE(motors.waitFor("start 4", 5s)) << motors.output();
    for (int topic = 0; topic < 4; ++topic) publishSpeed(*writer, topic, 0.5f);
    // The start's four zero speeds, then these.
    ASSERT_TRUE(korva::sim::waitUntil([&] { return occurrences(motors.output(), "speed ") == 8; }, 5s))
        << motors.output();

    const size_t seen = motors.output().size();
    program.signal(sig);
    const int status = program.wait(5s);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_EQ(exitCode(status), 0) << status << program.output();
    EXPECT_TRUE(motors.waitFor("frame 4 94 00 00 00 00 88 13 00", 2s)) << motors.output();
    for (int m = 1; m <= 4; ++m) {
      EXPECT_NE(motors.output().find("speed " + std::to_string(m) + " 0\n", seen), std::string::npos) << "motor " << m;
    }
  }
}
