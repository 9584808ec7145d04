// Our component container loads libfiducial_finder with debug true through its load_node
// service on a camera board; the camera program streams the fake camera, whose pattern carries
// a moving tag36h11 marker, under the board simulator; here the tag's id arrives on
// /korva/camera/id001/tags and an annotated JPEG on the debug topic.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <apriltag_msgs/msg/april_tag_detection_array.hpp>
#include <composition_interfaces/srv/load_node.hpp>
#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>

using namespace std::chrono_literals;
using apriltag_msgs::msg::AprilTagDetectionArray;
using composition_interfaces::srv::LoadNode;
using korva::sim::TopicListener;
using sensor_msgs::msg::CompressedImage;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

// The marker among the detections of some message.
bool sawMarker(const std::vector<AprilTagDetectionArray>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const AprilTagDetectionArray& a) {
    return std::any_of(a.detections.begin(), a.detections.end(),
                       [](const auto& d) { return d.id == korva::sim::FakeV4L2Camera::kMarkerId; });
  });
}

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

  korva::sim::ListenerNode node("fiducial_e2e");
  TopicListener<AprilTagDetectionArray> tags(node, "/korva/camera/id001/tags", rclcpp::SensorDataQoS());
  TopicListener<CompressedImage> drawn(node, "/korva/camera/id001/tags/image/compressed", rclcpp::SensorDataQoS());
  auto client = node->create_client<LoadNode>("/ComponentManager/_container/load_node");

  korva::sim::Program camera(korva::sim::boardCommand({KORVA_CAMERA_PROGRAM}));
  korva::sim::Program container({KORVA_CONTAINER});
  ASSERT_TRUE(client->wait_for_service(30s)) << container.output();
  auto request = std::make_shared<LoadNode::Request>();
  request->package_name = "fiducial_finder";  // installed beside the container, by package name
  request->plugin_name = "fiducial_finder::FiducialFinder";
  rcl_interfaces::msg::Parameter debug;
  debug.name = "debug";
  debug.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL;
  debug.value.bool_value = true;
  request->parameters.push_back(debug);
  auto reply = client->async_send_request(request);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(reply.get()->success) << reply.get()->error_message;
  ASSERT_TRUE(camera.waitFor("NUV Camera Ready", 30s)) << camera.output();

  const bool found =
      korva::sim::waitUntil([&] { return drawn.count() > 0 && sawMarker(tags.messages()); }, 60s, 50ms);
  {
    ASSERT_TRUE(found) << tags.count() << " tag messages, " << drawn.count() << " images\n" << container.output();
    EXPECT_EQ(tags.last()->header.frame_id, "base_link");
    const CompressedImage last = *drawn.last();
    EXPECT_EQ(last.format, "jpeg");
    const cv::Mat image = cv::imdecode(last.data, cv::IMREAD_COLOR);
    EXPECT_EQ(image.cols, 320);
    EXPECT_EQ(image.rows, 240);
  }
  camera.signal(SIGTERM);
  container.signal(SIGTERM);
  EXPECT_NE(camera.wait(30s), -1);
  EXPECT_NE(container.wait(30s), -1);
}
