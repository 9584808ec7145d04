// Our component container loads libfiducial_finder with debug true through its load_node
// service on a camera board; the camera program streams the fake camera, whose pattern carries
// a moving tag36h11 marker, under the board simulator; here the tag's id arrives on
// /korva/camera/id001/tags and an annotated JPEG on the debug topic.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <apriltag_msgs/msg/april_tag_detection_array.hpp>
#include <composition_interfaces/srv/load_node.hpp>
#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>
#include <korva/sim/program.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>

using namespace std::chrono_literals;
using apriltag_msgs::msg::AprilTagDetectionArray;
using composition_interfaces::srv::LoadNode;
using sensor_msgs::msg::CompressedImage;
namespace fs = std::filesystem;

namespace {

class RosUp : public ::testing::Environment {
 public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};
::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new RosUp);

}  // namespace

TEST(FiducialFinderEndToEnd, TagsOfTheCameraInTheContainer) {
  ASSERT_EQ(korva::sim::busyPort(5510), "");
  korva::sim::BoardRoot board;
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\ncamera\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  board.mkdir("/home/korva");
  board.write("/sim/board.yaml",
              "devices:\n  - kind: v4l2\n    path: /dev/video0\n  - kind: v4l2_model\n    camera: /dev/video0\n"
              "    model: usb\n    marker: true\n");
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);

  auto node = std::make_shared<rclcpp::Node>("fiducial_e2e");
  std::mutex m;
  std::vector<AprilTagDetectionArray> tags;
  std::vector<CompressedImage> drawn;
  auto tag_sub = node->create_subscription<AprilTagDetectionArray>(
      "/korva/camera/id001/tags", rclcpp::SensorDataQoS(), [&](const AprilTagDetectionArray& a) {
        std::lock_guard<std::mutex> lock(m);
        tags.push_back(a);
      });
  auto image_sub = node->create_subscription<CompressedImage>(
      "/korva/camera/id001/tags/image/compressed", rclcpp::SensorDataQoS(), [&](const CompressedImage& c) {
        std::lock_guard<std::mutex> lock(m);
        drawn.push_back(c);
      });
  auto client = node->create_client<LoadNode>("/ComponentManager/_container/load_node");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spin([&] { executor.spin(); });

  korva::sim::Program camera(korva::sim::boardCommand({KORVA_CAMERA_PROGRAM}));
  korva::sim::Program container({KORVA_CONTAINER});
  ASSERT_TRUE(client->wait_for_service(10s)) << container.output();
  auto request = std::make_shared<LoadNode::Request>();
  request->package_name = KORVA_FIDUCIAL_LIB;
  request->plugin_name = "fiducial_finder::FiducialFinder";
  rcl_interfaces::msg::Parameter debug;
  debug.name = "debug";
  debug.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL;
  debug.value.bool_value = true;
  request->parameters.push_back(debug);
  auto reply = client->async_send_request(request);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reply.get()->success) << reply.get()->error_message;
  ASSERT_TRUE(camera.waitFor("NUV Camera Ready", 20s)) << camera.output();

  bool found = false;
  for (auto end = std::chrono::steady_clock::now() + 15s; !found && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(m);
    for (const auto& a : tags) {
      for (const auto& d : a.detections) found = found || d.id == korva::sim::FakeV4L2Camera::kMarkerId;
    }
    found = found && !drawn.empty();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_TRUE(found) << tags.size() << " tag messages, " << drawn.size() << " images\n" << container.output();
    EXPECT_EQ(tags.back().header.frame_id, "base_link");
    EXPECT_EQ(drawn.back().format, "jpeg");
    const cv::Mat image = cv::imdecode(drawn.back().data, cv::IMREAD_COLOR);
    EXPECT_EQ(image.cols, 320);
    EXPECT_EQ(image.rows, 240);
  }
  camera.signal(SIGTERM);
  container.signal(SIGTERM);
  EXPECT_NE(camera.wait(10s), -1);
  EXPECT_NE(container.wait(10s), -1);
  executor.cancel();
  spin.join();
}
