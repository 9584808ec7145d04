#include "fiducial_finder.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <malloc.h>
#include <stdexcept>

#include <korva/hostio.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp_components/register_node_macro.hpp>

namespace fiducial_finder {

namespace {

rclcpp::NodeOptions declaringOverrides(const rclcpp::NodeOptions& options) {
  rclcpp::NodeOptions copy(options);
  copy.automatically_declare_parameters_from_overrides(true);
  return copy;
}

builtin_interfaces::msg::Time systemStamp() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  builtin_interfaces::msg::Time t;
  t.sec = static_cast<int32_t>(ns / 1000000000);
  t.nanosec = static_cast<uint32_t>(ns % 1000000000);
  return t;
}

uint32_t bigEndian(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

bool jpegSize(const std::vector<uint8_t>& b, uint32_t& width, uint32_t& height) {
  size_t at = 2;  // after the start-of-image marker
  for (;;) {
    if (at >= b.size() || b[at] != 0xFF) return false;
    while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return false;
    const uint8_t marker = b[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return false;                  // data before any frame
    if (at + 2 > b.size()) return false;
    const uint32_t length = bigEndian(b, at, 2);
    if (length < 2) return false;
    // Start of frame: every coding but the table and extension markers C4, C8 and CC.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 7 || at + 7 > b.size()) return false;
      height = bigEndian(b, at + 3, 2);
      width = bigEndian(b, at + 5, 2);
      return width > 0 && height > 0;
    }
    at += length;
  }
}

bool pngSize(const std::vector<uint8_t>& b, uint32_t& width, uint32_t& height) {
  static const uint8_t kIhdr[] = {'I', 'H', 'D', 'R'};
  if (b.size() < 24 || !std::equal(kIhdr, kIhdr + 4, b.begin() + 12)) return false;
  width = bigEndian(b, 16, 4);
  height = bigEndian(b, 20, 4);
  return width > 0 && height > 0;
}

}  // namespace

bool encodedImageSize(const std::vector<uint8_t>& bytes, uint32_t& width, uint32_t& height) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return jpegSize(bytes, width, height);
  if (bytes.size() >= 8 && std::equal(kPng, kPng + 8, bytes.begin())) return pngSize(bytes, width, height);
  return false;
}

FiducialFinder::FiducialFinder(const rclcpp::NodeOptions& options)
    : rclcpp::Node("fiducial_finder", declaringOverrides(options)) {
  std::cout << "fiducial_finder" << std::endl;
  std::cout << config_path << std::endl;
  // Bounded and not blocking: a FIFO or a runaway file in its place is refused with its name.
  std::string text, reason;
  if (korva::hostio::readStartFile(config_path, korva::hostio::kYamlFileLimit, text, &reason) != 0) {
    throw std::runtime_error("Launch configuration " + reason);
  }
  config = YAML::Load(text);
  const YAML::Node& read = config;
  name_space = read["node"]["name_space"].as<std::string>();
  frame_id = read["node"]["frame_id"].as<std::string>();

  rclcpp::Parameter p;
  try {
    if (get_parameter("debug", p)) debug = p.as_bool();
  } catch (const rclcpp::ParameterTypeException& e) {
    // The container answers the load with this text: it must say which parameter.
    throw std::invalid_argument(std::string("parameter debug must be a bool: ") + e.what());
  }

  std::cout << name_space << std::endl;
  if (name_space == "default") name_space = "id001";
  std::cout << name_space << std::endl;

  // The decoded picture and the detector's per-pixel work are each several megabytes. By default
  // the allocator raises its direct-map threshold after the first such block is freed, and later
  // ones then stay in the threads' heaps after the image: tens of megabytes kept for good after
  // one large image. A fixed threshold gives every block this large back when it is freed.
  mallopt(M_MMAP_THRESHOLD, kDirectMapBytes);
  detector = std::make_shared<DetectorWrapper>("tf36h11", 0);
  detector->setDecimateFactor(1.0);
  detector->setQuadSigma(0.0);
  detector->setNumberOfThreads(2);

  const std::string prefix = "/korva/camera/" + name_space;
  if (debug) {
    debug_publisher =
        create_publisher<sensor_msgs::msg::CompressedImage>(prefix + "/tags/image/compressed", rclcpp::SensorDataQoS());
  }
  tags_publisher = create_publisher<apriltag_msgs::msg::AprilTagDetectionArray>(prefix + "/tags", rclcpp::SensorDataQoS());
  image_subscription = create_subscription<sensor_msgs::msg::CompressedImage>(
      prefix + "/image/compressed", rclcpp::SensorDataQoS(),
      [this](const sensor_msgs::msg::CompressedImage::SharedPtr message) { callback(message); });

  worker = std::make_shared<std::thread>(&FiducialFinder::threadMain, this, 1);
  std::cout << "version 7.0" << std::endl;
}

FiducialFinder::~FiducialFinder() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    stop_requested = true;
  }
  queue_condition.notify_all();
  if (worker && worker->joinable()) worker->join();
  image_subscription.reset();
  debug_publisher.reset();
  tags_publisher.reset();
  detector.reset();
  image_queue.clear();
}

void FiducialFinder::callback(const sensor_msgs::msg::CompressedImage::SharedPtr message) {
  if (++frame_counter != 2) return;
  frame_counter = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (static_cast<int>(image_queue.size()) >= max_queue_size) return;
  }
  // Only images whose size the header tells are decoded; other bytes count as undecodable.
  uint32_t width = 0, height = 0;
  cv::Mat image;
  if (encodedImageSize(message->data, width, height)) {
    if (width > max_image_width || height > max_image_height) {
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 5000, "Dropped an image of %ux%u: larger than %ux%u", width,
                           height, max_image_width, max_image_height);
      return;
    }
    if (static_cast<uint64_t>(width) * height > message->data.size() * kMaxPixelsPerByte) {
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 5000, "Dropped an image of %ux%u in %zu bytes: too few to hold it",
                           width, height, message->data.size());
      return;
    }
    try {
      // Outside the lock: the worker takes images meanwhile.
      image = cv::imdecode(message->data, cv::IMREAD_GRAYSCALE);
    } catch (const std::exception& e) {  // cv::Exception, or no memory
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 5000, "Could not decode image: %s", e.what());
      return;
    }
    // The decoded size, not the header's: a turned picture swaps its sides.
    if (!image.empty() && (image.cols < kMinImageSide || image.rows < kMinImageSide)) {
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 5000, "Dropped an image of %dx%d: smaller than %dx%d",
                           image.cols, image.rows, kMinImageSide, kMinImageSide);
      return;
    }
  }
  // Only this callback adds images, so the room seen above is still there.
  std::lock_guard<std::mutex> lock(queue_mutex);
  image_queue.push_back(image);
  queue_condition.notify_all();
}

void FiducialFinder::threadMain(int index) {
  {
    // The start wait ends early when the component goes.
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (queue_condition.wait_for(lock, std::chrono::milliseconds(1000), [this] { return stop_requested; })) return;
  }
  std::cout << "Init" << index << std::endl;
  for (;;) {
    cv::Mat image;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      queue_condition.wait(lock, [this] { return !image_queue.empty() || stop_requested; });
      if (stop_requested) return;
      image = image_queue.back();
      image_queue.pop_back();
    }
    if (image.empty()) {
      // Bytes that decoded to nothing: skip them, the next image is detected as usual.
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 5000, "Received an empty image.");
      continue;
    }
    // A throw here would end the whole container, every component in it: one image is lost.
    try {
      process(index, image);
    } catch (const std::exception& e) {
      RCLCPP_ERROR_THROTTLE(get_logger(), *get_clock(), 5000, "Image skipped: %s", e.what());
    } catch (...) {
      RCLCPP_ERROR_THROTTLE(get_logger(), *get_clock(), 5000, "Image skipped: unknown failure");
    }
  }
}

void FiducialFinder::process(int index, const cv::Mat& image) {
  apriltag_msgs::msg::AprilTagDetectionArray detections;
  if (index == 1) detector->detect(image, &detections);
  detections.header.stamp = systemStamp();
  detections.header.frame_id = frame_id;
  tags_publisher->publish(detections);
  if (debug) {
    const cv::Mat drawn = DetectorWrapper::draw(image, detections);
    sensor_msgs::msg::CompressedImage out;
    cv::imencode(".jpg", drawn, out.data);
    out.header.stamp = systemStamp();
    out.header.frame_id = frame_id;
    out.format = "jpeg";
    debug_publisher->publish(out);
  }
}

}  // namespace fiducial_finder

RCLCPP_COMPONENTS_REGISTER_NODE(fiducial_finder::FiducialFinder)
