// The component in this process, its image callback called directly: which images it decodes,
// the full queue, newest first, names, undecodable bytes and destruction while waiting.
#include <gtest/gtest.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/ros_up.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fiducial_finder.hpp"

using namespace std::chrono_literals;
using apriltag_msgs::msg::AprilTagDetectionArray;
using fiducial_finder::FiducialFinder;
using sensor_msgs::msg::CompressedImage;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

// A JPEG of a white picture of the given width holding tag36h11 id (or no tag for id < 0).
CompressedImage::SharedPtr picture(int id, int width = 320) {
  cv::Mat img(240, width, CV_8UC1, cv::Scalar(255));
  if (id >= 0) {
    apriltag_family_t* family = tag36h11_create();
    image_u8_t* im = apriltag_to_image(family, id);
    cv::Mat tag(im->height, im->width, CV_8UC1, im->buf, im->stride), big;
    cv::resize(tag, big, cv::Size(), 15, 15, cv::INTER_NEAREST);
    big.copyTo(img(cv::Rect(40, 40, big.cols, big.rows)));
    image_u8_destroy(im);
    tag36h11_destroy(family);
  }
  auto msg = std::make_shared<CompressedImage>();
  msg->format = "jpeg";
  cv::imencode(".jpg", img, msg->data);
  return msg;
}

class Component : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.write("/opt/korva/config/current/vemoVision/launch_config_manager.yaml",
                 "node:\n  name_space: default\n  frame_id: cam_link\n");
  }
  std::unique_ptr<FiducialFinder> make(bool debug = false) {
    rclcpp::NodeOptions options;
    if (debug) options.parameter_overrides({rclcpp::Parameter("debug", true)});
    return std::make_unique<FiducialFinder>(options);
  }
  std::vector<int> queuedWidths(FiducialFinder& f) {
    std::lock_guard<std::mutex> lock(f.queue_mutex);
    std::vector<int> out;
    for (const auto& m : f.image_queue) out.push_back(m.cols);
    return out;
  }
  korva::sim::BoardRoot board_;
};

// Detections arriving on /korva/camera/id001/tags.
struct Tags {
  Tags() : node(std::make_shared<rclcpp::Node>("tags_listener")) {
    sub = node->create_subscription<AprilTagDetectionArray>("/korva/camera/id001/tags", rclcpp::SensorDataQoS(),
                                                           [this](const AprilTagDetectionArray& a) {
                                                             std::lock_guard<std::mutex> lock(m);
                                                             got.push_back(a);
                                                           });
    executor.add_node(node);
    spin = std::thread([this] { executor.spin(); });
  }
  ~Tags() {
    executor.cancel();
    spin.join();
  }
  std::vector<AprilTagDetectionArray> wait(size_t n, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (got.size() >= n) return got;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(m);
    return got;
  }
  std::shared_ptr<rclcpp::Node> node;
  rclcpp::Subscription<AprilTagDetectionArray>::SharedPtr sub;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::thread spin;
  std::mutex m;
  std::vector<AprilTagDetectionArray> got;
};

}  // namespace

TEST_F(Component, EverySecondImageAndAFullQueue) {
  auto f = make();
  for (int i = 1; i <= 4; ++i) f->callback(picture(-1, 100 * i));
  EXPECT_EQ(queuedWidths(*f), (std::vector<int>{200, 400}));
  for (int i = 5; i <= 10; ++i) f->callback(picture(-1, 100 * i));
  EXPECT_EQ(queuedWidths(*f), (std::vector<int>{200, 400, 600, 800}));  // 1000 dropped
  EXPECT_EQ(f->frame_counter, 0);
  f->callback(picture(-1, 1100));
  EXPECT_EQ(f->frame_counter, 1);
}

TEST_F(Component, NewestFirstNamesAndNoDebugPublisher) {
  Tags tags;
  auto f = make();
  EXPECT_EQ(f->name_space, "id001");
  EXPECT_EQ(f->count_publishers("/korva/camera/id001/tags"), 1u);
  EXPECT_EQ(f->count_publishers("/korva/camera/id001/tags/image/compressed"), 0u);
  EXPECT_EQ(f->count_subscribers("/korva/camera/id001/image/compressed"), 1u);
  std::this_thread::sleep_for(300ms);  // the listener matched
  for (int id : {1, 1, 2, 2}) f->callback(picture(id));  // A = tag 1, B = tag 2, both while the worker waits
  const auto got = tags.wait(2, 5s);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].detections.size(), 1u);
  ASSERT_EQ(got[1].detections.size(), 1u);
  EXPECT_EQ(got[0].detections[0].id, 2);
  EXPECT_EQ(got[1].detections[0].id, 1);
  EXPECT_EQ(got[0].header.frame_id, "cam_link");

  // A picture without a tag still gives a (empty) detections message.
  f->callback(picture(-1));
  f->callback(picture(-1));
  const auto more = tags.wait(3, 3s);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_TRUE(more[2].detections.empty());
}

TEST_F(Component, UndecodableBytesThenAGoodImage) {
  Tags tags;
  auto f = make(true);
  EXPECT_EQ(f->count_publishers("/korva/camera/id001/tags/image/compressed"), 1u);
  std::this_thread::sleep_for(300ms);
  testing::internal::CaptureStderr();
  auto junk = std::make_shared<CompressedImage>();
  junk->data = {1, 2, 3, 4, 5};
  f->callback(junk);
  f->callback(junk);
  std::this_thread::sleep_for(1300ms);  // the worker has taken and skipped it
  f->callback(picture(7));
  f->callback(picture(7));
  const auto got = tags.wait(1, 3s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u) << err;
  ASSERT_EQ(got[0].detections.size(), 1u);
  EXPECT_EQ(got[0].detections[0].id, 7);
  size_t warnings = 0;
  for (auto at = err.find("Received an empty image."); at != std::string::npos;
       at = err.find("Received an empty image.", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << err;
}

TEST_F(Component, DestroyedWhileTheWorkerWaits) {
  auto f = make();
  std::this_thread::sleep_for(1200ms);  // past the start wait, waiting for an image
  const auto t0 = std::chrono::steady_clock::now();
  f.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}
