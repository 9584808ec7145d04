// BM_DetectAndPublish/<width>/<height>: what the component's worker spends per image: detection
// of one tag36h11 tag (rendered from libapriltag's family image on a grey gradient) with two
// threads, decimation 1 and no blur, then publishing the detections. images_per_s is the
// sustained rate one worker can take. Goal: p50 under 30 ms at 640x480.
//
// BM_Recognition/<bits corrected>/<case>: how many markers libapriltag finds with its quick-decode
// table built for 0, 1 or 2 corrected bits, and what that table costs (table_MB, heap taken by
// adding the family). Cases: the demo's marker (id 7, a third of a 640x480 picture, through JPEG
// at quality 95 and a greyscale decode, as the component gets it), small markers under sensor
// noise, markers with one, two or three data cells hidden (painted in the other colour, so each
// is one wrong bit), and markers partly behind a dark blob. found: share with the right id;
// wrong_ids: detections per image of an id that is not there (also on pure noise).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <fiducial_finder/detector_wrapper.hpp>
#include <korva_ros2_testing/domain.hpp>
#include <opencv2/imgcodecs.hpp>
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

enum Case { kDemo, kNoise30, kNoise60, kHidden1, kHidden2, kHidden3, kBlob, kPureNoise };
const char* const kCaseNames[] = {"demo marker", "noise sigma 30", "noise sigma 60", "1 cell hidden",
                                  "2 cells hidden", "3 cells hidden", "dark blob", "no marker, noise"};

// One picture of a case, with the id of its marker (-1: none).
cv::Mat scene(Case c, std::mt19937& rng, apriltag_family_t* family, int& id) {
  const bool demo = c == kDemo;
  const int width = demo ? 640 : 320, height = demo ? 480 : 240;
  cv::Mat img(height, width, CV_8UC1);
  const int shift = static_cast<int>(rng() % 64);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) img.at<uint8_t>(y, x) = static_cast<uint8_t>(64 + (x + y + shift) / 8 % 128);
  id = c == kPureNoise ? -1 : demo ? 7 : static_cast<int>(rng() % family->ncodes);
  if (id >= 0) {
    image_u8_t* im = apriltag_to_image(family, id);
    cv::Mat tag = cv::Mat(im->height, im->width, CV_8UC1, im->buf, static_cast<size_t>(im->stride)).clone();
    image_u8_destroy(im);
    // Data cells are family pixels 2 to 7; a hidden one shows the other colour.
    const int hidden = c == kHidden1 ? 1 : c == kHidden2 ? 2 : c == kHidden3 ? 3 : 0;
    std::vector<int> cells(36);
    for (int k = 0; k < 36; ++k) cells[k] = k;
    std::shuffle(cells.begin(), cells.end(), rng);
    for (int k = 0; k < hidden; ++k) {
      uint8_t& px = tag.at<uint8_t>(2 + cells[k] / 6, 2 + cells[k] % 6);
      px = px ? 0 : 255;
    }
    const int scale = demo ? height / 3 / 10 : c == kNoise30 || c == kNoise60 ? 4 : 8;
    cv::Mat big;
    cv::resize(tag, big, cv::Size(), scale, scale, cv::INTER_NEAREST);
    for (int turns = static_cast<int>(rng() % 4); turns > 0; --turns) cv::rotate(big, big, cv::ROTATE_90_CLOCKWISE);
    const int x = static_cast<int>(rng() % (width - big.cols)), y = static_cast<int>(rng() % (height - big.rows));
    big.copyTo(img(cv::Rect(x, y, big.cols, big.rows)));
    if (c == kBlob) {
      // A fingertip over the inner part: a dark disc of a third of the marker's width.
      const int r = big.cols / 6;
      const int cx = x + 2 * scale + r + static_cast<int>(rng() % (6 * scale - 2 * r));
      const int cy = y + 2 * scale + r + static_cast<int>(rng() % (6 * scale - 2 * r));
      cv::circle(img, cv::Point(cx, cy), r, cv::Scalar(20), -1);
    }
  }
  if (c == kNoise30 || c == kNoise60 || c == kPureNoise) {
    cv::Mat noise(img.size(), CV_16SC1);
    cv::randn(noise, 0, c == kNoise30 ? 30 : 60);
    cv::Mat sum;
    img.convertTo(sum, CV_16SC1);
    sum += noise;
    sum.convertTo(img, CV_8UC1);
  }
  if (demo) {
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", img, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
    img = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
  }
  return img;
}

void BM_Recognition(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const Case c = static_cast<Case>(state.range(1));
  state.SetLabel(kCaseNames[c]);
  apriltag_family_t* family = tag36h11_create();
  apriltag_detector_t* td = apriltag_detector_create();
  // A large table is a mapping of its own, not heap.
  auto heap = [] {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t heap_before = heap();
  apriltag_detector_add_family_bits(td, family, bits);
  const size_t table = heap() - heap_before;
  td->quad_decimate = 1.0f;
  td->quad_sigma = 0.0f;
  td->nthreads = 2;
  std::mt19937 rng(58);
  int images = 0, found = 0, wrong = 0;
  for (auto _ : state) {
    for (int n = 0; n < 100; ++n) {
      int id = -1;
      cv::Mat img = scene(c, rng, family, id);
      image_u8_t im{img.cols, img.rows, static_cast<int32_t>(img.step), img.data};
      zarray_t* detections = apriltag_detector_detect(td, &im);
      bool hit = false;
      for (int i = 0; i < zarray_size(detections); ++i) {
        apriltag_detection_t* d = nullptr;
        zarray_get(detections, i, &d);
        if (d->id == id) {
          hit = true;
        } else {
          ++wrong;
        }
      }
      apriltag_detections_destroy(detections);
      ++images;
      found += hit ? 1 : 0;
    }
  }
  state.counters["found"] = c == kPureNoise ? 0.0 : static_cast<double>(found) / images;
  state.counters["wrong_ids"] = static_cast<double>(wrong) / images;
  state.counters["table_MB"] = static_cast<double>(table) / 1e6;
  apriltag_detector_destroy(td);
  tag36h11_destroy(family);
}
BENCHMARK(BM_Recognition)
    ->ArgsProduct({{0, 1, 2}, {kDemo, kNoise30, kNoise60, kHidden1, kHidden2, kHidden3, kBlob, kPureNoise}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
