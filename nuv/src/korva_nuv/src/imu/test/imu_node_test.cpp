// The node in this process on a simulated BNO055 (mode 1): what set-up tells the sensor, and what
// parameter changes do to the publishers and the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/bno055.hpp>
#include <korva/sim/fake_i2c.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <yaml-cpp/yaml.h>

#include "IMUNode.hpp"
#include "imu_board.hpp"

using namespace std::chrono_literals;
using korva::sim::waitUntil;
namespace fs = std::filesystem;

namespace {

const std::string kConfig = "/opt/korva/config/current/";
const std::string kParams = kConfig + "imu/m5/launch_param_imu.yaml";
const std::string kRestart = "systemctl restart korva-nuv-imu.service";

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

// An i2cdetect table with one device cell.
std::string busTable(const char* cell) {
  return std::string("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n20: -- -- -- -- -- -- -- -- ") + cell +
         " -- -- -- -- -- -- --\n";
}

class ImuNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
    board.write("/opt/korva/config/permanent/hardware.vmx", "KRV42\nimu\n");
    board.symlink("/proc", "/proc");
    board.symlink("/usr/sbin", KORVA_STUBS_BIN);
    board.mkdir("/opt/korva/log");
    board.mkdir("/stub");
    old_path = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path).c_str(), 1);
    setenv("KORVA_STUB_DIR", board.path("/stub").c_str(), 1);
    setenv("KORVA_STUB_SUDO_RUN", "1", 1);

    YAML::Node launch = YAML::Load(board.read(kConfig + "imu/launch_config_imu.yaml"));
    launch["node"]["mode"] = 1;
    board.write(kConfig + "imu/launch_config_imu.yaml", YAML::Dump(launch));

    bus = korva::sim::FakeI2CBus::install("/dev/i2c-1");
    bus->attach(0x28, chip);
    chip->set_word(0x20, 16384);  // quaternion w = 1
  }
  void TearDown() override {
    if (imu) imu->shutdown();
    imu.reset();
    setenv("PATH", old_path.c_str(), 1);
    korva::hostio::fake::clear();
  }
  void setParam(const std::string& key, const std::string& value) { setImuParam(board, 1, key, value); }
  int restarts() {
    const std::string log = board.exists("/stub-calls.log") ? board.read("/stub-calls.log") : "";
    int n = 0;
    for (size_t at = log.find(kRestart); at != std::string::npos; at = log.find(kRestart, at + 1)) ++n;
    return n;
  }

  korva::sim::BoardRoot board;
  std::string old_path;
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::BNO055Chip> chip = std::make_shared<korva::sim::BNO055Chip>();
  std::unique_ptr<IMUNode> imu;
};

}  // namespace

TEST_F(ImuNodeTest, ReloadRecreatesPublishersAndRestartsOnceForANewMode) {
  // Buses 4 and 2 answer: the triple-sensor placement.
  board.write("/stub/i2cdetect-4.out", busTable("68"));
  board.write("/stub/i2cdetect-2.out", busTable("68"));
  board.write("/stub/i2cdetect-1.out", busTable("28"));
  setParam("enable_startup_zero_quaternion", "false");  // the main loop takes the restart without the zeroing's wait
  imu = std::make_unique<IMUNode>(kConfig, "nuv_imu");

  ASSERT_FALSE(chip->modes().empty());
  EXPECT_EQ(chip->modes().back(), 8);  // "AHRS"
  EXPECT_EQ(chip->get(0x41), 0x24);    // placement 4
  EXPECT_EQ(chip->get(0x42), 0x03);
  const std::string calls = board.read("/stub-calls.log");
  EXPECT_NE(calls.find("sudo " + board.path("/usr/sbin/i2cdetect") + " -y 4\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("i2cdetect -y 2\n"), std::string::npos) << calls;
  // The reload thread swaps the publishers: read them only through atomic copies.
  EXPECT_EQ(std::atomic_load(&IMUNode::publisher_ros2_fusion), nullptr);  // mode 1 has no fused publisher
  EXPECT_EQ(IMUNode::Imu_BMI270_1, nullptr);

  auto mag = std::atomic_load(&IMUNode::publisher_ros2_mag);
  auto pose = std::atomic_load(&IMUNode::publisher_ros2_pose);
  auto linacc = std::atomic_load(&IMUNode::publisher_ros2_linacc);
  auto ahrs = std::atomic_load(&IMUNode::publisher_ros2_ahrs);
  auto temperature = std::atomic_load(&IMUNode::publisher_ros2_temperature);
  ASSERT_TRUE(mag && pose && linacc && ahrs && temperature);
  EXPECT_EQ(mag->get_actual_qos().reliability(), rclcpp::ReliabilityPolicy::BestEffort);
  EXPECT_EQ(mag->get_actual_qos().depth(), 2u);

  // The old ones are held here, so a re-created publisher never has an old one's address.
  ASSERT_TRUE(imu->node->set_parameter(rclcpp::Parameter("topic_publisher_qos", "reliable")).successful);
  ASSERT_TRUE(waitUntil([&] {
    return std::atomic_load(&IMUNode::publisher_ros2_mag) != mag && std::atomic_load(&IMUNode::publisher_ros2_pose) != pose &&
           std::atomic_load(&IMUNode::publisher_ros2_linacc) != linacc &&
           std::atomic_load(&IMUNode::publisher_ros2_ahrs) != ahrs &&
           std::atomic_load(&IMUNode::publisher_ros2_temperature) != temperature;
  }, 3s));
  mag = std::atomic_load(&IMUNode::publisher_ros2_mag);
  pose = std::atomic_load(&IMUNode::publisher_ros2_pose);
  linacc = std::atomic_load(&IMUNode::publisher_ros2_linacc);
  ahrs = std::atomic_load(&IMUNode::publisher_ros2_ahrs);
  ASSERT_TRUE(mag && pose && linacc && ahrs);
  for (auto qos : {mag->get_actual_qos(), pose->get_actual_qos(), linacc->get_actual_qos(), ahrs->get_actual_qos()}) {
    EXPECT_EQ(qos.reliability(), rclcpp::ReliabilityPolicy::Reliable);
    EXPECT_EQ(qos.depth(), 10u);
  }
  temperature = std::atomic_load(&IMUNode::publisher_ros2_temperature);
  ASSERT_TRUE(temperature);
  EXPECT_EQ(temperature->get_actual_qos().depth(), 10u);

  // The same mode again changes no value: no reload (the publishers stay) and no restart.
  ASSERT_TRUE(imu->node->set_parameter(rclcpp::Parameter("operation_mode", "AHRS")).successful);
  EXPECT_FALSE(waitUntil(
      [&] { return std::atomic_load(&IMUNode::publisher_ros2_mag) != mag || imu->restart_requested; }, 1500ms));
  EXPECT_EQ(restarts(), 0);
  // A new one: exactly one.
  ASSERT_TRUE(imu->node->set_parameter(rclcpp::Parameter("operation_mode", "IMU")).successful);
  EXPECT_TRUE(waitUntil([&] { return restarts() == 1; }, 6s)) << board.read("/stub-calls.log");
  // A second request would be taken at the main loop's next turn, a second later.
  EXPECT_FALSE(waitUntil([&] { return imu->restart_requested || restarts() > 1; }, 1200ms));
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(YAML::Load(board.read(kParams))["p4"]["value"].as<std::string>(), "IMU");
  EXPECT_EQ(chip->modes().back(), 8);  // the running program does not reconfigure the sensor

  // A value outside the options is refused and changes nothing.
  EXPECT_FALSE(imu->node->set_parameter(rclcpp::Parameter("operation_mode", "NDOF")).successful);
}

TEST_F(ImuNodeTest, ImuModeDualBoardCalibrationAndRefusedFiles) {
  setParam("operation_mode", "IMU");
  setParam("enable_startup_zero_quaternion", "false");
  std::string calib;
  for (int i = 0; i < 22; ++i) calib += std::to_string(i + 1) + " ";
  board.write("/opt/korva/config/permanent/calib.vmx", calib);
  board.write("/opt/korva/config/permanent/bias_2.vmx", "0 0 -9.7 0 0");  // too few: refused
  // No bus answers: the dual-sensor placement.
  imu = std::make_unique<IMUNode>(kConfig, "nuv_imu");

  ASSERT_FALSE(chip->modes().empty());
  EXPECT_EQ(chip->modes().back(), 7);  // "IMU"
  EXPECT_EQ(chip->get(0x41), 0x24);    // placement 2
  EXPECT_EQ(chip->get(0x42), 0x06);
  EXPECT_EQ(chip->get(0x55), 1);  // the calibration went to the chip
  EXPECT_EQ(chip->get(0x6A), 22);
  EXPECT_DOUBLE_EQ(IMUNode::bias_offset_2[2], -9.8);
  EXPECT_TRUE(IMUNode::data_ready);  // no start-up zeroing
  const std::string log = board.read("/opt/korva/log/nuv_imu.txt");
  EXPECT_NE(log.find("bias_2.vmx holds 5 values, 9 expected"), std::string::npos) << log;
  EXPECT_NE(log.find("relative quaternion2 config status: 0"), std::string::npos);
  EXPECT_NE(log.find("Dual Sensor"), std::string::npos);
  EXPECT_NE(log.find("Calibration params loaded done"), std::string::npos);

  // A failed calibration read writes nothing over the good file.
  bus->set_fault(0x28, EIO);
  auto request = std::make_shared<IMUNode::Trigger::Request>();
  auto response = std::make_shared<IMUNode::Trigger::Response>();
  imu->doCalib(request, response);
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Calib save done");
  EXPECT_TRUE(waitUntil([&] { return board.read("/opt/korva/log/nuv_imu.txt").find("Calibration not saved") != std::string::npos; }, 6s));
  EXPECT_EQ(board.read("/opt/korva/config/permanent/calib.vmx"), calib);
}

// NaN and infinity parse as numbers, but a bias or offset holding one would keep the filters NaN
// for the whole run: the file is refused like a malformed one and the defaults apply.
TEST_F(ImuNodeTest, NonFiniteFilesAreRefused) {
  setParam("enable_startup_zero_quaternion", "false");
  board.write("/opt/korva/config/permanent/bias_2.vmx", "nan 0 -9.7 0 0 0 0 0 0");
  board.write("/opt/korva/config/permanent/quaternion_offset_2.vmx", "1 0 inf 0");
  korva::sim::ListenerNode listener{"imu_node_listener"};
  korva::sim::TopicListener<sensor_msgs::msg::Imu> ahrs{listener, "/korva/imu/id001/ahrs",
                                                        rclcpp::QoS(10).best_effort()};
  imu = std::make_unique<IMUNode>(kConfig, "nuv_imu");

  EXPECT_DOUBLE_EQ(IMUNode::bias_offset_2[0], 0.0);
  EXPECT_DOUBLE_EQ(IMUNode::bias_offset_2[2], -9.8);
  const std::string log = board.read("/opt/korva/log/nuv_imu.txt");
  EXPECT_NE(log.find("bias_2.vmx: value 1 'nan' is not a finite number"), std::string::npos) << log;
  EXPECT_NE(log.find("quaternion_offset_2.vmx: value 3 'inf' is not a finite number"), std::string::npos) << log;

  ASSERT_TRUE(ahrs.waitCount(5, 10s));
  for (const auto& m : ahrs.messages()) {
    const auto& q = m.orientation;
    const auto& a = m.linear_acceleration;
    ASSERT_TRUE(std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
    ASSERT_TRUE(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z));
    EXPECT_NEAR(q.w, 1.0, 1e-3);  // the chip's identity, no offset
  }

  // A zeroing never takes a reading that is not finite as an offset.
  {
    std::lock_guard<std::mutex> lock(IMUNode::data_mutex_sensor_fusion);
    IMUNode::F4Response_sensor_fusion.w = std::numeric_limits<float>::quiet_NaN();
  }
  EXPECT_EQ(imu->doZeroInternal(), 1);
  EXPECT_FALSE(board.exists(IMUNode::quaternion_offset_fusion_file_path));
  EXPECT_TRUE(korva_imu::isZero(IMUNode::quaternion_offset_fusion));
  EXPECT_EQ(board.read(IMUNode::quaternion_offset_2_file_path), "1 0 0 0");  // the sensor's own is taken
  EXPECT_NE(board.read("/opt/korva/log/nuv_imu.txt").find("Refused zero for " +
                                                          IMUNode::quaternion_offset_fusion_file_path),
            std::string::npos);
}
