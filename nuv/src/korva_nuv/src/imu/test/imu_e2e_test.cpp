// The real program, preloaded with the board simulator, on a board whose sensors turn slowly
// about z: topics seen from this process and from the ros2 tool, services, browser frames and
// the orderly stop on SIGTERM. Each mode starts once (set-up alone waits 8 to 9 s).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"
#include "imu_board.hpp"

using namespace std::chrono_literals;
using korva::sim::Clock;
using korva::sim::medianGap;
using korva::sim::Program;
using korva::sim::TopicListener;
using korva::sim::waitUntil;
using sensor_msgs::msg::Imu;
namespace fs = std::filesystem;

namespace {

const std::string kPermanent = "/opt/korva/config/permanent/";
const std::string kRestart = "systemctl restart korva-nuv-imu.service";

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

double yawDegrees(const Imu& m) { return 2.0 * std::atan2(m.orientation.z, m.orientation.w) * 180.0 / M_PI; }
rclcpp::Time stampOf(const Imu& m) { return rclcpp::Time(m.header.stamp); }

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ImuEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(korva::sim::busyPort(5500), "");
    fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
    board.write(kPermanent + "hardware.vmx", "KRV42\nimu\n");
    board.symlink("/proc", "/proc");
    board.symlink("/usr/sbin", KORVA_STUBS_BIN);
    board.mkdir("/opt/korva/log");
    board.mkdir("/sim/stub");
    const std::string path = std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);  // inherited by the program, its shell commands and the tool
    setenv("KORVA_STUB_DIR", board.path("/sim/stub").c_str(), 1);
    setenv("KORVA_STUB_SUDO_RUN", "1", 1);
  }
  void layout(int mode) {
    YAML::Node launch = YAML::Load(board.read("/opt/korva/config/current/imu/launch_config_imu.yaml"));
    launch["node"]["mode"] = mode;
    board.write("/opt/korva/config/current/imu/launch_config_imu.yaml", YAML::Dump(launch));
    board.write("/sim/board.yaml", imuBoardYaml("    turn_rate: 4\n"
                                                "    accel_bias: [0.05, -0.03, 0.0]\n"));
  }
  std::string tool(const std::vector<std::string>& args) {
    std::vector<std::string> cmd{KORVA_ROS2_TOOL};
    cmd.insert(cmd.end(), args.begin(), args.end());
    Program p(cmd);
    p.wait(20s);
    return p.output();
  }
  int restarts() {
    const std::string log = board.exists("/stub-calls.log") ? board.read("/stub-calls.log") : "";
    int n = 0;
    for (size_t at = log.find(kRestart); at != std::string::npos; at = log.find(kRestart, at + 1)) ++n;
    return n;
  }
  // SIGTERM: the executor stops, then the orderly stop joins everything and releases the sensors.
  void stop(Program& program, const std::vector<std::string>& joined) {
    // Services answer once the start is over; a stop before then ends the start instead.
    ASSERT_NE(tool({"service", "call", "/korva/imu/id001/setZeroPose", "std_srvs/srv/Trigger"}).find("success=True"),
              std::string::npos);
    program.signal(SIGTERM);
    const int status = program.wait(20s);
    ASSERT_NE(status, -1) << "still running\n" << program.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = program.output();
    for (const auto& name : joined) {
      EXPECT_TRUE(out.find("Thread joined successfully: " + name + "\n") != std::string::npos ||
                  out.find("Thread joined successfully after wait: " + name + "\n") != std::string::npos)
          << name;
    }
    size_t at = 0;
    for (const char* line : {"Threads down [OK]", "Topics down [OK]", "Fusion system down [OK]", "Sensors down [OK]",
                             "ROS down [OK]"}) {
      at = out.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    }
    EXPECT_NE(out.find("BNO055: I2C port closed successfully."), std::string::npos);
  }

  korva::sim::BoardRoot board;
  // The program's orientation topics, in this process.
  korva::sim::ListenerNode listener{"imu_e2e_listener"};
  TopicListener<Imu> ahrs{listener, "/korva/imu/id001/ahrs", rclcpp::QoS(10).best_effort()};
  TopicListener<Imu> mpu{listener, "/korva/imu/id001/mpu", rclcpp::QoS(10).best_effort()};
};

}  // namespace

TEST_F(ImuEndToEnd, Mode2TopicsServicesBrowserAndStop) {
  layout(2);
  Program program(korva::sim::boardCommand({KORVA_IMU_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready. NUV Version: 3.4.0", 40s)) << program.output();
  EXPECT_NE(program.output().find("Sensor Scan: 🟢🟢🟢"), std::string::npos);
  EXPECT_NE(program.output().find("Triple Sensor"), std::string::npos);

  // After the start-up zeroing the orientation starts near identity and follows the turn: the
  // yaw between two readings a second apart by their own stamps.
  ASSERT_TRUE(ahrs.waitCount(1, 15s)) << program.output();
  ASSERT_TRUE(mpu.waitCount(1, 3s));
  const Imu first = ahrs.last().value();
  Imu later;
  ASSERT_TRUE(waitUntil([&] {
    later = ahrs.last().value();
    return stampOf(later) - stampOf(first) >= rclcpp::Duration(1s);
  }, 5s));
  const double seconds = (stampOf(later) - stampOf(first)).seconds();
  EXPECT_NEAR((yawDegrees(later) - yawDegrees(first)) / seconds, 4.0, 1.0) << seconds << " s";  // degrees per second
  EXPECT_EQ(later.header.frame_id, "id001_base_link");

  // The same topics seen by another process.
  EXPECT_NE(tool({"topic", "echo", "/korva/imu/id001/ahrs", "--once"}).find("orientation"), std::string::npos);
  const std::string mag = tool({"topic", "echo", "/korva/imu/id001/magneticfield", "--once"});
  EXPECT_NE(mag.find("magnetic_field"), std::string::npos) << mag;
  const std::string tf = tool({"topic", "echo", "/tf", "--once"});
  EXPECT_NE(tf.find("id001_sensor_link"), std::string::npos) << tf;

  // setZeroQuaternion: the offsets are written three times, and the orientation is back at zero.
  const std::string before = board.read(kPermanent + "quaternion_offset_2.vmx");
  const size_t zeroings = occurrences(program.output(), "Do Zero Internal...");  // those of the start-up
  const std::string reply = tool({"service", "call", "/korva/imu/id001/setZeroQuaternion", "std_srvs/srv/Trigger"});
  EXPECT_NE(reply.find("IMU set zero rotation and save done"), std::string::npos) << reply;
  ASSERT_TRUE(waitUntil([&] { return board.read(kPermanent + "quaternion_offset_2.vmx") != before; }, 4s));
  ASSERT_TRUE(waitUntil([&] { return occurrences(program.output(), "Do Zero Internal...") >= zeroings + 3; }, 6s))
      << program.output();
  const rclcpp::Time zeroed = listener->now();
  ASSERT_TRUE(waitUntil([&] { return stampOf(ahrs.last().value()) > zeroed; }, 2s));
  EXPECT_NEAR(yawDegrees(ahrs.last().value()), 0.0, 3.0);
  for (const char* f : {"quaternion_offset_1.vmx", "quaternion_offset_3.vmx", "quaternion_offset_fusion.vmx",
                        "euler_offset.vmx"}) {
    EXPECT_TRUE(board.exists(kPermanent + f)) << f;
  }
  EXPECT_EQ(board.read(kPermanent + "quaternion_offset_1.vmx"), "1 0 0 0");

  // setBias: every reader captures, averages and writes its bias file.
  EXPECT_NE(tool({"service", "call", "/korva/imu/id001/setBias", "std_srvs/srv/Trigger"}).find("IMU set zero bias started."),
            std::string::npos);
  ASSERT_TRUE(waitUntil([&] {
    return board.exists(kPermanent + "bias_1.vmx") && board.exists(kPermanent + "bias_2.vmx") &&
           board.exists(kPermanent + "bias_3.vmx");
  }, 15s)) << program.output();
  std::istringstream bias2(board.read(kPermanent + "bias_2.vmx"));
  std::vector<double> b2{std::istream_iterator<double>(bias2), {}};
  ASSERT_EQ(b2.size(), 9u);
  EXPECT_NEAR(b2[0], 0.05, 1e-6);
  EXPECT_NEAR(b2[2], -9.81, 1e-6);

  // The browser: a status about every 66 ms, the parameter text once after "getParam".
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5500));
    auto send = [&](const std::string& word, const std::string& mode = "") {
      DeviceImuCommand c;
      c.set_command(word);
      if (!mode.empty()) c.mutable_new_status()->set_operation_mode(mode);
      std::string bytes;
      c.SerializeToString(&bytes);
      client.send(bytes);
    };
    std::vector<Clock::time_point> at;
    int with_params = 0;
    DeviceImuStatus with_text;
    for (int i = 0; i < 16; ++i) {
      if (i == 4) send("getParam");
      auto f = client.next(2s);
      ASSERT_TRUE(f);
      DeviceImuStatus s;
      ASSERT_TRUE(s.ParseFromString(f->data));
      EXPECT_EQ(s.component_type(), "imu");
      EXPECT_EQ(s.operation_mode(), "AHRS");
      EXPECT_EQ(s.mag_is_active(), 1u);
      EXPECT_EQ(s.orientation_covariance_size(), 9);
      if (s.has_ros_params()) {
        ++with_params;
        EXPECT_NE(s.ros_params().find("fusion_publish_rate"), std::string::npos);
        with_text = s;
      }
      at.push_back(f->at);
    }
    EXPECT_EQ(with_params, 1);
    const auto gap = medianGap(at);
    EXPECT_GE(gap, 55ms);
    EXPECT_LE(gap, 85ms);

    // The browser sends the parameter text back with setParam: the frame is within the limit,
    // the connection stays and keeps its status.
    {
      DeviceImuCommand c;
      c.set_command("setParam");
      *c.mutable_new_status() = with_text;
      client.send(c.SerializeAsString());
      EXPECT_FALSE(client.waitClosed(300ms)) << c.ByteSizeLong() << " bytes";
      while (client.next(0ms)) {
      }
      EXPECT_TRUE(client.next(1s));
    }

    // setMode "IMU": stored, then one restart of the unit.
    EXPECT_EQ(restarts(), 0);
    send("setMode", "IMU");
    EXPECT_TRUE(waitUntil([&] { return restarts() == 1; }, 4s)) << program.output();
    // A second request would be taken at the main loop's next turn, a second later.
    EXPECT_FALSE(waitUntil([&] { return restarts() > 1; }, 1200ms));
    EXPECT_EQ(restarts(), 1);
  }

  stop(program, {"thread_sensor_1_reader", "thread_sensor_2_reader", "thread_sensor_3_reader",
                 "thread_ros2_ahrs_publisher", "thread_fusion", "thread_ros2_fusion_publisher"});
}

TEST_F(ImuEndToEnd, Mode1HasNoFusionAndStopsCleanly) {
  layout(1);
  setImuParam(board, 1, "enable_startup_zero_quaternion", "false");  // publishes without the zeroing's wait
  Program program(korva::sim::boardCommand({KORVA_IMU_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready. NUV Version: 3.4.0", 40s)) << program.output();
  ASSERT_TRUE(ahrs.waitCount(20, 15s)) << program.output();
  EXPECT_EQ(mpu.count(), 0u);
  EXPECT_EQ(program.output().find("Creating sensor_1"), std::string::npos);
  const std::string tf = tool({"topic", "echo", "/tf", "--once"});
  EXPECT_NE(tf.find("id001_sensor_link"), std::string::npos) << tf;
  stop(program, {"thread_sensor_2_reader", "thread_ros2_ahrs_publisher"});
  EXPECT_EQ(program.output().find("thread_fusion"), std::string::npos);
}
