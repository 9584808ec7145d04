// BM_DetectAndPublish/<width>/<height>: what the component's worker spends per image: detection
// of one tag36h11 tag (rendered from libapriltag's family image on a grey gradient) with two
// threads, decimation 1 and no blur, then publishing the detections. images_per_s is the
// sustained rate one worker can take. Goal: p50 under 30 ms at 640x480.
#include <benchmark/benchmark.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fiducial_finder/detector_wrapper.hpp>
#include <korva_ros2_testing/domain.hpp>
#include <opencv2/imgproc.hpp>
#include <rclcpp/rclcpp.hpp>

namespace {

cv::Mat picture(int width, int height) {
  cv::Mat img(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) img.at<uint8_t>(y, x) = static_cast<uint8_t>((x + y) / 8);
  apriltag_family_t* family = tag36h11_create();
  image_u8_t* im = apriltag_to_image(family, 7);
  cv::Mat tag(im->height, im->width, CV_8UC1, im->buf, static_cast<size_t>(im->stride)), big;
  cv::resize(tag, big, cv::Size(), height / 30, height / 30, cv::INTER_NEAREST);
  big.copyTo(img(cv::Rect(width / 3, height / 3, big.cols, big.rows)));
  image_u8_destroy(im);
  tag36h11_destroy(family);
  return img;
}

void BM_DetectAndPublish(benchmark::State& state) {
  const cv::Mat image = picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto node = std::make_shared<rclcpp::Node>("apriltag_bench");
  auto pub = node->create_publisher<apriltag_msgs::msg::AprilTagDetectionArray>("/korva/camera/id001/tags",
                                                                              rclcpp::SensorDataQoS());
  fiducial_finder::DetectorWrapper detector("tf36h11", 0);
  detector.setDecimateFactor(1.0);
  detector.setQuadSigma(0.0);
  detector.setNumberOfThreads(2);
  std::vector<double> ms;
  size_t found = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    apriltag_msgs::msg::AprilTagDetectionArray tags;
    detector.detect(image, &tags);
    pub->publish(tags);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    found += tags.detections.size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["images_per_s"] = 1000.0 / ms[ms.size() / 2];
  state.counters["tags_per_image"] = static_cast<double>(found) / ms.size();
}
BENCHMARK(BM_DetectAndPublish)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (korva_ros2_testing::claim_domain() < 0) return 1;
  rclcpp::init(0, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}
