#pragma once
// The AprilTag component: every second compressed camera image decoded to greyscale into a small
// queue, one worker detecting tag36h11 tags in the newest queued image and publishing them (and,
// in debug mode, the annotated image).
#include <yaml-cpp/yaml.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <apriltag_msgs/msg/april_tag_detection_array.hpp>
#include <fiducial_finder/detector_wrapper.hpp>
#include <opencv2/core.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>

namespace fiducial_finder {

// Width and height from the header of a JPEG or PNG image, without decoding it; false for other
// bytes and for a header that ends early or gives no size.
bool encodedImageSize(const std::vector<uint8_t>& bytes, uint32_t& width, uint32_t& height);

class FiducialFinder : public rclcpp::Node {
 public:
  explicit FiducialFinder(const rclcpp::NodeOptions& options);
  ~FiducialFinder() override;

  void callback(const sensor_msgs::msg::CompressedImage::SharedPtr message);
  void threadMain(int index);
  // Detects and publishes one image (and its annotated copy in debug mode).
  void process(int index, const cv::Mat& image);

  std::string frame_id;
  std::string name_space;
  YAML::Node config;
  std::string config_path = "/opt/korva/config/current/vemoVision/launch_config_manager.yaml";
  std::deque<cv::Mat> image_queue;
  int max_queue_size = 4;
  // Larger images are dropped before decoding: any peer may publish on the image topic, and a
  // small JPEG can claim 16000x16000 (256 MB decoded; libapriltag even aborts the process on an
  // image 32768 wide). Well above any camera the board drives.
  uint32_t max_image_width = 4096;
  uint32_t max_image_height = 4096;
  // Nor can the detector take a picture under 4 pixels in either direction: it reads outside its
  // buffers and ends the container.
  static constexpr int kMinImageSide = 4;
  // Nor does a size within those bounds bound the work: a 700-byte JPEG may claim 4000x4000. No
  // image format packs more pixels into a byte than deflate's best ratio (1032 to 1), so an image
  // claiming more than that is refused undecoded.
  static constexpr uint64_t kMaxPixelsPerByte = 1032;
  // Blocks from this size up are mapped on their own and unmapped when freed.
  static constexpr int kDirectMapBytes = 1 << 20;
  std::condition_variable queue_condition;
  int frame_counter = 0;
  rclcpp::Publisher<apriltag_msgs::msg::AprilTagDetectionArray>::SharedPtr tags_publisher;
  rclcpp::Publisher<sensor_msgs::msg::CompressedImage>::SharedPtr debug_publisher;
  rclcpp::Subscription<sensor_msgs::msg::CompressedImage>::SharedPtr image_subscription;
  std::shared_ptr<DetectorWrapper> detector;
  bool debug = false;
  std::shared_ptr<std::thread> worker;
  std::mutex queue_mutex;
  bool stop_requested = false;
};

}  // namespace fiducial_finder
