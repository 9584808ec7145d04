#include "fiducial_finder.hpp"

#include <chrono>
#include <iostream>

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

}  // namespace

FiducialFinder::FiducialFinder(const rclcpp::NodeOptions& options)
    : rclcpp::Node("fiducial_finder", declaringOverrides(options)) {
  std::cout << "fiducial_finder" << std::endl;
  std::cout << config_path << std::endl;
  config = YAML::LoadFile(korva::hostio::path(config_path));
  const YAML::Node& read = config;
  name_space = read["node"]["name_space"].as<std::string>();
  frame_id = read["node"]["frame_id"].as<std::string>();

  rclcpp::Parameter p;
  if (get_parameter("debug", p)) debug = p.as_bool();

  std::cout << name_space << std::endl;
  if (name_space == "default") name_space = "id001";
  std::cout << name_space << std::endl;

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
  const std::vector<uint8_t> bytes = message->data;
  try {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (static_cast<int>(image_queue.size()) < max_queue_size) {
      image_queue.push_back(cv::imdecode(bytes, cv::IMREAD_GRAYSCALE));
      queue_condition.notify_all();
    }
  } catch (const cv::Exception& e) {
    RCLCPP_WARN(get_logger(), "Could not decode image: %s", e.what());
  }
  frame_counter = 0;
}

void FiducialFinder::threadMain(int index) {
  {
    // The start wait ends early when the component goes.
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (queue_condition.wait_for(lock, std::chrono::milliseconds(1000), [this] { return stop_requested; })) return;
  }
  std::cout << "Init" << index << std::endl;
  const std::string prefix = "/korva/camera/" + name_space;
  for (;;) {
    apriltag_msgs::msg::AprilTagDetectionArray detections;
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
      RCLCPP_WARN(get_logger(), "Received an empty image.");
      continue;
    }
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
}

}  // namespace fiducial_finder

RCLCPP_COMPONENTS_REGISTER_NODE(fiducial_finder::FiducialFinder)
