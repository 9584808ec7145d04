// The real program on the simulated board while its sensors fail and recover (the board
// simulator's faults file): the centre and the left sensor's buses stop answering, each read
// reports it, and the orientation topic stops handing out the last readings as new ones.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <string>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/imu.hpp>

#include "imu_board.hpp"

using namespace std::chrono_literals;
using korva::sim::waitUntil;
using sensor_msgs::msg::Imu;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

rclcpp::Time stampOf(const Imu& m) { return rclcpp::Time(m.header.stamp); }

}  // namespace

TEST(ImuFaults, FailedSensorsAreReportedAndStalledReadingsNotRepublishedAsNew) {
  ASSERT_EQ(korva::sim::busyPort(5500), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "imu", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.symlink("/usr/sbin", KORVA_STUBS_BIN);
  board.mkdir("/sim/stub");
  setenv("KORVA_STUB_DIR", board.path("/sim/stub").c_str(), 1);
  YAML::Node launch = YAML::Load(board.read("/opt/korva/config/current/imu/launch_config_imu.yaml"));
  launch["node"]["mode"] = 2;
  board.write("/opt/korva/config/current/imu/launch_config_imu.yaml", YAML::Dump(launch));
  setImuParam(board, 2, "enable_startup_zero_quaternion", "false");  // publishes without the zeroing's wait
  board.write("/sim/board.yaml", imuBoardYaml());

  korva::sim::ListenerNode listener{"imu_faults_listener"};
  korva::sim::TopicListener<Imu> ahrs{listener, "/korva/imu/id001/ahrs", rclcpp::QoS(10).best_effort()};
  korva::sim::TopicListener<Imu> fusion{listener, "/korva/imu/id001/mpu", rclcpp::QoS(10).best_effort()};
  korva::sim::Program program(korva::sim::boardCommand({KORVA_IMU_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV RT IMU Ready.", 40s)) << program.output();
  ASSERT_TRUE(ahrs.waitCount(1, 15s)) << program.output();

  board.write("/sim/faults", "/dev/i2c-1 fail\n/dev/i2c-4 fail\n");
  ASSERT_TRUE(program.waitFor("Sensor2 ReadAccel FAILED. ", 5s)) << program.output();
  EXPECT_TRUE(program.waitFor("Sensor2 ReadQuaternion FAILED. ", 1s));
  EXPECT_TRUE(program.waitFor("Sensor1 Read failed. ", 5s));
  // Once the failure has reached the publisher, every message carries the last good stamp.
  const size_t from = ahrs.count() + 2;
  ASSERT_TRUE(ahrs.waitCount(from + 6, 5s));
  const auto stalled = ahrs.messages();
  for (size_t i = from + 1; i < stalled.size(); ++i) EXPECT_EQ(stampOf(stalled[i]), stampOf(stalled[from])) << i;
  // The right sensor still answers: the fused topic goes on.
  const size_t fused = fusion.count();
  EXPECT_TRUE(fusion.waitCount(fused + 5, 5s));

  board.write("/sim/faults", "");
  EXPECT_TRUE(waitUntil([&] { return stampOf(ahrs.last().value()) > stampOf(stalled.back()); }, 5s))
      << "the orientation did not come back";
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}
