// The real program preloaded with the board simulator, its "can0" served by sim_gim_drive: the
// drive starts up once the supply is seen, a goal from another process moves the joint, and
// SIGTERM puts a STOP frame on the bus before the program ends with the signal's status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_srvs/srv/trigger.hpp>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korva::sim::Program;
using sensor_msgs::msg::JointState;
namespace fs = std::filesystem;

namespace {

class RosUp : public ::testing::Environment {
 public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};
::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new RosUp);

const char* const kPrefix = "/korva/servo2/id001";

}  // namespace

TEST(Servo2EndToEnd, StartUpGoalAndStopOnSignal) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nservo2\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  for (int i = 0; i < 20; ++i) {
    board.write("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(i) + "_raw", i == 0 ? "49267\n" : "0\n");
  }
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    drive: /sim/gim.sock\n");
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);

  Program drive({KORVA_GIM_DRIVE, "--socket", board.path("/sim/gim.sock"), "--angle", "0.2"});
  ASSERT_TRUE(drive.waitFor("listening on", 5s)) << drive.output();

  auto listener = std::make_shared<rclcpp::Node>("servo2_e2e_listener");
  std::mutex m;
  double last_position = 0;
  int states = 0;
  auto sub = listener->create_subscription<JointState>(std::string(kPrefix) + "/joint/state", rclcpp::QoS(10),
                                                       [&](const JointState& s) {
                                                         std::lock_guard<std::mutex> lock(m);
                                                         if (!s.position.empty()) last_position = s.position[0];
                                                         ++states;
                                                       });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(listener);
  std::thread spin([&] { executor.spin(); });

  const auto started = Clock::now();
  Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  EXPECT_TRUE(program.waitFor("Korva Web Socket Servo 2 GUI Ready: 5520", 15s)) << program.output();
  // 2 s to the first power check, then the drive's start-up.
  ASSERT_TRUE(program.waitFor("Motor init done!", 15s)) << program.output();
  const auto init = Clock::now() - started;
  EXPECT_GT(init, 6s);
  EXPECT_LT(init, 12s);
  EXPECT_TRUE(program.waitFor("Zero Position: 0.2", 1s));

  auto client = listener->create_client<std_srvs::srv::Trigger>(std::string(kPrefix) + "/setTorqueEnable");
  ASSERT_TRUE(client->wait_for_service(10s));
  auto future = client->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>());
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get()->success);

  // Published until it is seen: the first samples may go out before the subscription matched.
  auto pub = listener->create_publisher<std_msgs::msg::Float32>(std::string(kPrefix) + "/goal/position", rclcpp::QoS(10));
  std_msgs::msg::Float32 goal;
  goal.data = 1.0f;
  bool moved = false;
  for (auto end = Clock::now() + 15s; Clock::now() < end && !moved; std::this_thread::sleep_for(100ms)) {
    pub->publish(goal);
    std::lock_guard<std::mutex> lock(m);
    moved = states > 0 && std::fabs(last_position - 1.0) < 0.1;
  }
  EXPECT_TRUE(moved) << program.output() << drive.output();

  program.signal(SIGTERM);
  const int end_status = program.wait(10s);
  EXPECT_TRUE(WIFEXITED(end_status) && WEXITSTATUS(end_status) == 15) << end_status;
  EXPECT_TRUE(program.waitFor("NUV Received SIGTERM. Terminating...", 1s));
  const std::string frames = drive.output();
  EXPECT_NE(frames.rfind("rx 1: 92 00 00 00 00 00 00 00"), std::string::npos) << frames;

  executor.cancel();
  spin.join();
}
