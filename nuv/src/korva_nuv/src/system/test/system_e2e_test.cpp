// The real program on a board root laid out from the factory tree: its status over DDS in this
// process, "frequency" set through the parameter services by the ros2 tool, browser frames on
// a WebSocket, then SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <WsTestClient.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <diagnostic_msgs/msg/diagnostic_status.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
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
