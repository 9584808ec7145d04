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

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <apriltag_msgs/msg/april_tag_detection_array.hpp>
#include <composition_interfaces/srv/load_node.hpp>
#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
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

namespace {

// A JPEG of a white picture, with tag36h11 id 3 where it is large enough for one.
std::vector<uint8_t> jpeg(int width, int height) {
  cv::Mat img(height, width, CV_8UC1, cv::Scalar(255));
  if (width >= 200 && height >= 200) {
    apriltag_family_t* family = tag36h11_create();
    image_u8_t* im = apriltag_to_image(family, 3);
    cv::Mat tag(im->height, im->width, CV_8UC1, im->buf, im->stride), big;
    cv::resize(tag, big, cv::Size(), 15, 15, cv::INTER_NEAREST);
    big.copyTo(img(cv::Rect(20, 20, big.cols, big.rows)));
    image_u8_destroy(im);
    tag36h11_destroy(family);
  }
  std::vector<uint8_t> out;
  cv::imencode(".jpg", img, out);
  return out;
}

}  // namespace

// Any peer may publish on the image topic: valid JPEGs too small for the detector, between good
// pictures, leave the container running and each good picture after them detected.
TEST(FiducialFinderEndToEnd, TinyPicturesBetweenGoodOnesInTheContainer) {
  korva::sim::BoardRoot board;
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);

  korva::sim::ListenerNode node("fiducial_tiny_e2e");
  TopicListener<AprilTagDetectionArray> tags(node, "/korva/camera/id001/tags", rclcpp::SensorDataQoS());
  auto images = node->create_publisher<CompressedImage>("/korva/camera/id001/image/compressed",
                                                         rclcpp::SensorDataQoS());
  auto client = node->create_client<LoadNode>("/ComponentManager/_container/load_node");
  korva::sim::Program container({KORVA_CONTAINER});
  ASSERT_TRUE(client->wait_for_service(30s)) << container.output();
  auto request = std::make_shared<LoadNode::Request>();
  request->package_name = "fiducial_finder";
  request->plugin_name = "fiducial_finder::FiducialFinder";
  auto reply = client->async_send_request(request);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(reply.get()->success) << reply.get()->error_message;
  ASSERT_TRUE(korva::sim::waitUntil([&] { return images->get_subscription_count() > 0; }, 30s));

  // The component takes every second picture: each goes twice.
  auto send = [&](const std::vector<uint8_t>& bytes) {
    CompressedImage m;
    m.format = "jpeg";
    m.data = bytes;
    images->publish(m);
    images->publish(m);
  };
  auto tagged = [](const AprilTagDetectionArray& a) {
    return std::any_of(a.detections.begin(), a.detections.end(), [](const auto& d) { return d.id == 3; });
  };
  const auto good = jpeg(320, 240);
  const std::vector<std::pair<int, int>> tiny = {{1, 1}, {100, 1}, {2, 2}, {100, 2}, {1, 100}, {2, 100}, {3, 3}};
  for (const auto& [width, height] : tiny) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    send(jpeg(width, height));
    const size_t before = tags.count();
    // Best effort: a lost picture is sent again until one is detected.
    bool detected = false;
    for (int i = 0; i < 100 && !detected && container.wait(0ms) == -1; ++i) {
      send(good);
      detected = korva::sim::waitUntil(
          [&] {
            const auto m = tags.messages();
            return std::any_of(m.begin() + static_cast<long>(std::min(before, m.size())), m.end(), tagged);
          },
          300ms, 20ms);
    }
    ASSERT_TRUE(detected) << container.output();
  }
  // The last tiny ones have been through the worker too.
  send(jpeg(1, 1));
  send(jpeg(100, 2));
  const size_t before = tags.count();
  send(good);
  EXPECT_TRUE(korva::sim::waitUntil([&] { return tags.count() > before; }, 10s)) << container.output();
  ASSERT_EQ(container.wait(0ms), -1) << "the container ended: " << container.output();
  EXPECT_TRUE(container.waitFor("smaller than 4x4", 5s)) << container.output();
  container.signal(SIGTERM);
  EXPECT_NE(container.wait(30s), -1);
}
