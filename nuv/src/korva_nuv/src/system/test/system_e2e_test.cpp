// The real program on a board root laid out from the factory tree: its status over DDS in this
// process, "frequency" set through the parameter services by the ros2 tool, browser frames on
// a WebSocket, then SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <WsTestClient.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <diagnostic_msgs/msg/diagnostic_status.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"

using namespace std::chrono_literals;
using diagnostic_msgs::msg::DiagnosticStatus;
namespace fs = std::filesystem;
using korva::sim::Clock;
using korva::sim::exitCode;
using korva::sim::medianGap;
using korva::sim::Program;

namespace {

const char* const kParamFile = "/opt/korva/config/current/zrw/launch_param_system.yaml";

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

}  // namespace

// A board root from the factory tree, with the stubs first on PATH (inherited by the program and
// its shell commands).
void layOutBoard(korva::sim::BoardRoot& board) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  // The build installs the version file; the factory tree has none.
  board.write("/opt/korva/version.vmx", "3.4.0\n");
  board.symlink("/proc", "/proc");
  board.write("/sys/class/thermal/thermal_zone0/temp", "47500\n");
  board.write("/sys/class/leds/led-nuv/brightness", "255");
  board.write("/sys/class/leds/led-user/brightness", "255");
  board.mkdir("/home/korva");
  board.mkdir("/opt/korva/log");
  const std::string path = std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);
}

TEST(SystemEndToEnd, StatusParameterBrowserAndStop) {
  ASSERT_EQ(korva::sim::busyPort(5530), "");
  korva::sim::BoardRoot board;
  layOutBoard(board);

  korva::sim::ListenerNode listener("system_e2e_listener");
  korva::sim::TopicListener<DiagnosticStatus> statuses(listener, "/korva/zrw/id001/status",
                                                       rclcpp::QoS(10).reliable());

  Program program({KORVA_SYSTEM_PROGRAM});
  ASSERT_TRUE(program.waitFor("NUV System Ready. NUV Version: 3.4.0", 10s)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Node name: nuv_sys"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 0\n"
                     "p_frequency: 1\n==============================\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Korva Web Socket System GUI Ready: 5530"), std::string::npos);

  // Frequency 1: a status a second.
  ASSERT_TRUE(statuses.waitCount(4, 8s)) << program.output();
  {
    const auto gap = medianGap(statuses.arrivals());
    EXPECT_GT(gap, 850ms);
    EXPECT_LT(gap, 1200ms);
    const DiagnosticStatus s = *statuses.last();
    ASSERT_EQ(s.values.size(), 13u);
    EXPECT_EQ(s.values[7].key, "CPU Temperature");
    EXPECT_NEAR(std::stof(s.values[7].value), 47.5f, 1e-3f) << s.values[7].value;
    EXPECT_EQ(s.values[10].value, "1.0.0");
    EXPECT_EQ(s.values[11].value, "3.4.0");
    EXPECT_EQ(s.values[12].value, "127.0.0.1");
    EXPECT_EQ(s.name, "id001");
    EXPECT_FALSE(s.values[0].value.empty());  // real /proc
  }
  EXPECT_EQ(board.read("/sys/class/leds/led-nuv/brightness"), "0");
  EXPECT_TRUE(board.exists("/home/korva/.korva/hw_uuid"));

  // "frequency" 5 through the parameter services, from another process.
  Program tool({KORVA_ROS2_TOOL, "param", "set", "/korva_zrw_id001_nuv_sys", "frequency", "5"});
  ASSERT_EQ(exitCode(tool.wait(20s)), 0) << tool.output();
  EXPECT_EQ(YAML::Load(board.read(kParamFile))["p1"]["value"].as<int>(), 5);
  EXPECT_EQ(YAML::Load(board.read(kParamFile))["p1"]["min"].as<int>(), 1);
  std::this_thread::sleep_for(1600ms);  // reload after 500 ms, then the current sleep ends
  const size_t from = statuses.count();
  ASSERT_TRUE(statuses.waitCount(from + 6, 5s));
  {
    const auto gap = medianGap(statuses.arrivals(), from);
    EXPECT_GT(gap, 150ms);
    EXPECT_LT(gap, 260ms);
  }
  // Outside its range the value is refused and the file keeps 5.
  Program refused({KORVA_ROS2_TOOL, "param", "set", "/korva_zrw_id001_nuv_sys", "frequency", "0"});
  refused.wait(20s);
  EXPECT_EQ(YAML::Load(board.read(kParamFile))["p1"]["value"].as<int>(), 5);

  // The browser gets the metrics every 100 ms; its commands change nothing.
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5530));
    DeviceSystemCommand command;
    command.set_command("reboot");
    std::string bytes;
    command.SerializeToString(&bytes);
    client.send(bytes);
    std::vector<Clock::time_point> frames;
    for (int i = 0; i < 8; ++i) {
      auto f = client.next(2500ms);
      ASSERT_TRUE(f);
      EXPECT_FALSE(f->text);
      DeviceSystemStatus st;
      ASSERT_TRUE(st.ParseFromString(f->data));
      EXPECT_TRUE(st.has_device_voltage());
      EXPECT_EQ(st.device_voltage(), "");
      EXPECT_NEAR(std::stof(st.device_cpu_temp_1()), 47.5f, 1e-3f);
      EXPECT_FALSE(st.device_disk_all().empty());
      EXPECT_GT(st.device_time().size(), 4u);
      EXPECT_EQ(st.device_time().substr(st.device_time().size() - 4), " UTC");
      EXPECT_FALSE(st.has_device_cpu_usage_2());
      EXPECT_FALSE(st.has_command_reply());
      frames.push_back(f->at);
    }
    const auto gap = medianGap(frames, 1);
    EXPECT_GT(gap, 70ms);
    EXPECT_LT(gap, 160ms);
    EXPECT_TRUE(program.waitFor("Connected to web bridge system, client count: 1", 1s));
  }
  EXPECT_TRUE(program.waitFor("Disconnected from web bridge system, client count: 0", 3s));

  // SIGTERM: the library's handler ends the program at once with the signal number.
  ASSERT_EQ(kill(-program.pid(), SIGTERM), 0);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  EXPECT_TRUE(program.waitFor("Interrupt signal (15) received. Critical shutdown.", 1s));
  EXPECT_EQ(kill(-program.pid(), 0), -1);  // nothing of the group is left
}

namespace {

std::string valueOf(const DiagnosticStatus& s, const std::string& key) {
  for (const auto& kv : s.values)
    if (kv.key == key) return kv.value;
  return "<missing>";
}

std::optional<long long> number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(text);
}

}  // namespace

// The wall clock is stepped back an hour while the program runs (as the manager may set it at
// boot): the network rates follow the traffic on, they are not held for the hour.
TEST(SystemEndToEnd, NetworkRatesFollowTrafficAcrossAWallClockStep) {
  ASSERT_EQ(korva::sim::busyPort(5530), "");
  korva::sim::BoardRoot board;
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  // The real /proc but for the counter table, which this test writes.
  board.mkdir("/proc/net");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name == "net" || name.find_first_not_of("0123456789") == std::string::npos) continue;
    board.symlink("/proc/" + name, "/proc/" + name);
  }
  board.write("/sys/class/thermal/thermal_zone0/temp", "47500\n");
  board.mkdir("/home/korva");
  board.mkdir("/opt/korva/log");
  const std::string path = std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  const std::string shift = board.path("/wall_shift");
  board.write("/wall_shift", "0\n");

  // Received bytes at `rate` per second on the steady clock, the table rewritten every 50 ms.
  std::atomic<long long> rate{5000};
  std::atomic<bool> writing{true};
  std::thread traffic([&] {
    long long received = 0;
    auto last = Clock::now();
    while (writing) {
      const auto now = Clock::now();
      received += rate * std::chrono::duration_cast<std::chrono::microseconds>(now - last).count() / 1000000;
      last = now;
      const std::string table =
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
          "colls carrier compressed\n"
          "   br0: " + std::to_string(received) + " 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n";
      board.write("/proc/net/.dev.new", table);
      fs::rename(board.path("/proc/net/.dev.new"), board.path("/proc/net/dev"));
      std::this_thread::sleep_for(50ms);
    }
  });

  korva::sim::ListenerNode listener("system_clock_listener");
  korva::sim::TopicListener<DiagnosticStatus> statuses(listener, "/korva/zrw/id001/status",
                                                       rclcpp::QoS(10).reliable());
  std::vector<std::string> command{"/usr/bin/env", std::string("LD_PRELOAD=") + KORVA_WALL_CLOCK_SHIFT,
                                   "KORVA_TEST_WALL_SHIFT=" + shift};
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  command.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0");
#endif
  command.push_back(KORVA_SYSTEM_PROGRAM);
  Program program(command);
  // The received rate within a quarter of `expected`, from a status after `from`.
  auto rxNear = [&](long long expected, size_t from) {
    return korva::sim::waitUntil(
        [&] {
          const auto all = statuses.messages();
          for (size_t i = from; i < all.size(); ++i) {
            const auto rx = number(valueOf(all[i], "Network RX"));
            if (rx && *rx > expected * 3 / 4 && *rx < expected * 5 / 4) return true;
          }
          return false;
        },
        15s);
  };
  ASSERT_TRUE(rxNear(5000, 0)) << program.output() << "last RX: "
                               << (statuses.last() ? valueOf(*statuses.last(), "Network RX") : "none");

  board.write("/wall_shift", "-3600\n");
  rate = 20000;
  const size_t stepped = statuses.count();
  EXPECT_TRUE(rxNear(20000, stepped)) << "last RX: " << valueOf(*statuses.last(), "Network RX");

  // The program saw the step: the browser's time is an hour behind.
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5530));
    auto f = client.next(2500ms);
    ASSERT_TRUE(f);
    DeviceSystemStatus st;
    ASSERT_TRUE(st.ParseFromString(f->data));
    std::tm shown{};
    ASSERT_NE(strptime(st.device_time().c_str(), "%d-%m-%Y %H:%M:%S", &shown), nullptr) << st.device_time();
    const long long behind = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(timegm(&shown));
    EXPECT_NEAR(behind, 3600, 60) << st.device_time();
  }
  writing = false;
  traffic.join();
  kill(-program.pid(), SIGTERM);
  program.wait(5s);
}

// The ROS command line renames the program's node; an unknown ROS argument stops it at start.
TEST(SystemEndToEnd, RosArgsRenameTheNode) {
  ASSERT_EQ(korva::sim::busyPort(5530), "");
  korva::sim::BoardRoot board;
  layOutBoard(board);
  {
    Program refused({KORVA_SYSTEM_PROGRAM, "--ros-args", "--bogus"});
    const int status = refused.wait(10s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(refused.output().find("found unknown ROS arguments: '--bogus'"), std::string::npos)
        << refused.output();
  }
  Program program({KORVA_SYSTEM_PROGRAM, "--ros-args", "-r", "__ns:=/x", "-r", "__node:=y"});
  ASSERT_TRUE(program.waitFor("NUV System Ready. NUV Version: 3.4.0", 10s)) << program.output();
  Program list({KORVA_ROS2_TOOL, "node", "list"});
  const int status = list.wait(20s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << list.output();
  EXPECT_NE(list.output().find("/x/y\n"), std::string::npos) << list.output();
  EXPECT_EQ(list.output().find("nuv_sys"), std::string::npos) << list.output();
  kill(-program.pid(), SIGTERM);
  program.wait(5s);
}

// A board runs several programs at once: the system program must not pull in OpenCV's video
// stack (gstreamer, ffmpeg, ...) through libKorvaIO.
TEST(SystemProgram, LoadsNoVideoLibraries) {
  Program ldd({"/usr/bin/ldd", KORVA_SYSTEM_PROGRAM});
  ASSERT_EQ(exitCode(ldd.wait(20s)), 0) << ldd.output();
  const std::string libs = ldd.output();
  EXPECT_NE(libs.find("libKorvaIO.so"), std::string::npos) << libs;
  for (const char* video : {"opencv", "gstreamer", "avcodec", "gdal"}) {
    EXPECT_EQ(libs.find(video), std::string::npos) << video << " in\n" << libs;
  }
}
