// The component in this process, its image callback called directly: which images it decodes,
// the full queue, newest first, names, undecodable bytes and destruction while waiting.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/wait.hpp>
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
CompressedImage::SharedPtr picture(int id, int width = 320, int height = 240) {
  cv::Mat img(height, width, CV_8UC1, cv::Scalar(255));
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
  // Ends the worker, so that the queue holds just what the callback put there: its start wait
  // is over before a few images are in on a loaded machine.
  static void stopWorker(FiducialFinder& f) {
    {
      std::lock_guard<std::mutex> lock(f.queue_mutex);
      f.stop_requested = true;
    }
    f.queue_condition.notify_all();
    f.worker->join();
  }
  std::vector<int> queuedWidths(FiducialFinder& f) {
    std::lock_guard<std::mutex> lock(f.queue_mutex);
    std::vector<int> out;
    for (const auto& m : f.image_queue) out.push_back(m.cols);
    return out;
  }
  korva::sim::BoardRoot board_;
};

// The process's peak resident memory (VmHWM) in kB.
long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The process's resident memory (VmRSS) in kB.
long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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
  // Both ends see each other: the publisher may count this listener before the listener's side
  // has matched it, and a message sent in between never arrives.
  bool matched(FiducialFinder& f) const {
    return f.tags_publisher->get_subscription_count() > 0 && sub->get_publisher_count() > 0;
  }
  std::vector<AprilTagDetectionArray> wait(size_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + korva::sim::scaled(timeout);
    while (std::chrono::steady_clock::now() < end) {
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

// Waits until the listener is matched, starts capturing standard error, runs `feed`, then sends
// a picture of tag id as the taken image: true when exactly that detection is the one message
// that arrives. err gets what was written to standard error meanwhile.
bool detectedAfter(FiducialFinder& f, Tags& tags, const std::function<void()>& feed, int id, std::string& err) {
  if (!korva::sim::waitUntil([&] { return tags.matched(f); }, 30s)) return false;
  testing::internal::CaptureStderr();
  feed();
  f.callback(picture(id));
  f.callback(picture(id));
  const auto got = tags.wait(1, 5s);
  err = testing::internal::GetCapturedStderr();
  return got.size() == 1 && got[0].detections.size() == 1 && got[0].detections[0].id == id;
}

}  // namespace

TEST_F(Component, EverySecondImageAndAFullQueue) {
  auto f = make();
  stopWorker(*f);
  for (int i = 1; i <= 4; ++i) f->callback(picture(-1, 100 * i));
  EXPECT_EQ(queuedWidths(*f), (std::vector<int>{200, 400}));
  for (int i = 5; i <= 10; ++i) f->callback(picture(-1, 100 * i));
  EXPECT_EQ(queuedWidths(*f), (std::vector<int>{200, 400, 600, 800}));  // 1000 dropped
  EXPECT_EQ(f->frame_counter, 0);
  f->callback(picture(-1, 1100));
  EXPECT_EQ(f->frame_counter, 1);
}

TEST_F(Component, NewestFirstNamesAndNoDebugPublisher) {
  // Encoded before the component starts: both must be queued within the worker's start wait.
  const auto a = picture(1), b = picture(2);
  // On a loaded machine the wait for the listener can outlast that start wait: the component is
  // then made again, until the worker still held both when they were in.
  std::unique_ptr<Tags> listener;
  std::unique_ptr<FiducialFinder> f;
  bool both_queued = false;
  for (int attempt = 0; attempt < 5 && !both_queued; ++attempt) {
    f.reset();
    listener = std::make_unique<Tags>();
    f = make();
    ASSERT_TRUE(korva::sim::waitUntil([&] { return listener->matched(*f); }, 30s));
    for (const auto& p : {a, a, b, b}) f->callback(p);  // A = tag 1, B = tag 2, both while the worker waits
    both_queued = queuedWidths(*f).size() == 2;
  }
  ASSERT_TRUE(both_queued) << "the worker never waited for the second image";
  Tags& tags = *listener;
  EXPECT_EQ(f->name_space, "id001");
  EXPECT_EQ(f->count_publishers("/korva/camera/id001/tags"), 1u);
  EXPECT_EQ(f->count_publishers("/korva/camera/id001/tags/image/compressed"), 0u);
  EXPECT_EQ(f->count_subscribers("/korva/camera/id001/image/compressed"), 1u);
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
  // A detection published before the listener matched would be lost.
  ASSERT_TRUE(korva::sim::waitUntil([&] { return tags.matched(*f); }, 30s));
  testing::internal::CaptureStderr();
  auto junk = std::make_shared<CompressedImage>();
  junk->data = {1, 2, 3, 4, 5};
  f->callback(junk);
  f->callback(junk);
  // The worker has taken it; it warns before it takes the next image.
  EXPECT_TRUE(korva::sim::waitUntil([&] { return queuedWidths(*f).empty(); }, 5s));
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

TEST(ImageHeader, SizeWithoutDecoding) {
  const cv::Mat img(30, 50, CV_8UC1, cv::Scalar(9));
  std::vector<uint8_t> jpeg, progressive, png;
  cv::imencode(".jpg", img, jpeg);
  cv::imencode(".jpg", img, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  cv::imencode(".png", img, png);
  std::vector<uint8_t> no_height = jpeg;
  for (size_t i = 2; i + 1 < no_height.size(); ++i) {
    if (no_height[i] == 0xFF && no_height[i + 1] == 0xC0) {
      no_height[i + 5] = no_height[i + 6] = 0;
      break;
    }
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool known;
  } cases[] = {
      {"jpeg", jpeg, true},
      {"progressive jpeg", progressive, true},
      {"png", png, true},
      {"jpeg cut in its header", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 30), false},
      {"jpeg without a height", no_height, false},
      {"png cut in its header", std::vector<uint8_t>(png.begin(), png.begin() + 20), false},
      {"other bytes", {'B', 'M', 1, 2, 3, 4, 5, 6}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    uint32_t w = 0, h = 0;
    EXPECT_EQ(fiducial_finder::encodedImageSize(c.bytes, w, h), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(w, 50u) << c.name;
      EXPECT_EQ(h, 30u) << c.name;
    }
  }
}

// A small JPEG whose header claims more than the bound (16000x16000, 256 MB decoded), or less but
// more than its bytes can hold (4000x4000 in under a kilobyte), is dropped before decoding, with
// one warning per interval, and the next normal image is detected.
TEST_F(Component, OversizedImageIsNotDecoded) {
  struct Case {
    uint16_t side;
    const char* warning;
    long peak_kb;  // well below the decoded image's own size
  } cases[] = {
      {16000, "Dropped an image of 16000x16000: larger than 4096x4096", 64 * 1024},
      {4000, "Dropped an image of 4000x4000 in ", 15625 / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    auto huge = picture(-1, 64);
    for (size_t i = 2; i + 8 < huge->data.size(); ++i) {
      if (huge->data[i] == 0xFF && huge->data[i + 1] == 0xC0) {
        for (size_t at : {i + 5, i + 7}) {
          huge->data[at] = c.side >> 8;
          huge->data[at + 1] = c.side & 0xFF;
        }
        break;
      }
    }
    ASSERT_LT(huge->data.size(), 1024u);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(fiducial_finder::encodedImageSize(huge->data, w, h));
    ASSERT_EQ(w, c.side);

    Tags tags;
    auto f = make();
    long before = 0;
    std::string err;
    ASSERT_TRUE(detectedAfter(*f, tags, [&] {
      before = peakKilobytes();
      for (int i = 0; i < 4; ++i) f->callback(huge);
      EXPECT_TRUE(queuedWidths(*f).empty());
      EXPECT_EQ(f->frame_counter, 0);
    }, 5, err)) << err;
    EXPECT_EQ(occurrences(err, c.warning), 1u) << err;
    EXPECT_LT(peakKilobytes() - before, c.peak_kb);
  }
}

// A detector that throws costs its image, not the process (a component container holds other
// components too): the worker goes on with the next image.
// The component lives on beside the board's other programs: what a large image took (its decoded
// picture, the detector's work) is given back once it is done.
TEST_F(Component, MemoryGoesBackAfterALargeImage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators keep freed memory in quarantine";
#endif
  Tags tags;
  auto f = make();
  std::string err;
  ASSERT_TRUE(detectedAfter(*f, tags, [] {}, 3, err)) << err;
  const long before = residentKilobytes();
  const auto large = picture(5, 4000, 3000);
  f->callback(large);
  f->callback(large);
  const auto got = tags.wait(2, 20s);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[1].detections.size(), 1u);
  EXPECT_EQ(got[1].detections[0].id, 5);
  long now = 0;
  EXPECT_TRUE(korva::sim::waitUntil([&] { return (now = residentKilobytes()) - before < 16 * 1024; }, 10s))
      << "before " << before << " kB, now " << now << " kB";
}

// JPEGs below what the detector can take (under 4 pixels in either direction) and bytes that
// decode to nothing, many a second as any peer may send them: each kind is told once per
// interval and the next good image is detected.
TEST_F(Component, TinyAndUndecodableImagesAreDroppedWithThrottledWarnings) {
  Tags tags;
  auto f = make();
  std::string err;
  ASSERT_TRUE(detectedAfter(*f, tags, [&] {
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1, 1}, {100, 1}, {2, 2}, {100, 2}, {1, 100},
                                                                        {3, 3}, {3, 100}}) {
      const auto tiny = picture(-1, width, height);
      f->callback(tiny);
      f->callback(tiny);
      EXPECT_TRUE(queuedWidths(*f).empty()) << width << "x" << height;
    }
    auto junk = std::make_shared<CompressedImage>();
    junk->data = {1, 2, 3, 4, 5};
    for (int i = 0; i < 20; ++i) {
      f->callback(junk);
      f->callback(junk);
      EXPECT_TRUE(korva::sim::waitUntil([&] { return queuedWidths(*f).empty(); }, 5s));
    }
  }, 4, err)) << err;
  // Once per 5 s: a second line only where a loaded machine stretched the test past that.
  EXPECT_EQ(occurrences(err, "Dropped an image of 1x1: smaller than 4x4"), 1u) << err;
  EXPECT_LE(occurrences(err, ": smaller than 4x4"), 2u) << err;
  EXPECT_GE(occurrences(err, "Received an empty image."), 1u) << err;
  EXPECT_LE(occurrences(err, "Received an empty image."), 2u) << err;
}

TEST_F(Component, FailingDetectionSkipsOnlyThatImage) {
  Tags tags;
  auto f = make(true);
  std::string err;
  ASSERT_TRUE(detectedAfter(*f, tags, [&] {
    {
      std::lock_guard<std::mutex> lock(f->queue_mutex);
      f->image_queue.push_back(cv::Mat(240, 320, CV_16UC1, cv::Scalar(0)));  // the detector takes 8-bit only
      f->queue_condition.notify_all();
    }
    EXPECT_TRUE(korva::sim::waitUntil([&] { return queuedWidths(*f).empty(); }, 5s));
  }, 3, err)) << err;
  EXPECT_EQ(occurrences(err, "Image skipped: detect needs an 8-bit greyscale image"), 1u) << err;
}

TEST_F(Component, DebugOfTheWrongTypeFailsTheLoad) {
  rclcpp::NodeOptions options;
  options.parameter_overrides({rclcpp::Parameter("debug", "yes")});
  try {
    FiducialFinder f(options);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "parameter debug must be a bool: expected [bool] got [string]");
  }
}

// A FIFO in place of its configuration is refused at once with its name, never waited on.
TEST_F(Component, ConfigurationThatIsNoFileIsRefusedNamingIt) {
  const std::string file = "/opt/korva/config/current/vemoVision/launch_config_manager.yaml";
  board_.remove(file);
  board_.mkfifo(file);
  auto load = std::async(std::launch::async, [] {
    try {
      FiducialFinder f{rclcpp::NodeOptions()};
      return std::string("loaded");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "held at the FIFO";
    ::close(::open(board_.path(file).c_str(), O_WRONLY));  // lets the reader go
  }
  EXPECT_EQ(load.get(), "Launch configuration " + file + ": is not a regular file");
}

TEST_F(Component, DestroyedWhileTheWorkerWaits) {
  Tags tags;
  auto f = make();
  // One image taken and answered: the worker is past its start wait and waits for the next.
  ASSERT_TRUE(korva::sim::waitUntil([&] { return tags.matched(*f); }, 30s));
  f->callback(picture(-1));
  f->callback(picture(-1));
  ASSERT_EQ(tags.wait(1, 30s).size(), 1u);
  // That wait has no time limit: only the stop ends it.
  auto destroyed = std::async(std::launch::async, [&] { f.reset(); });
  if (destroyed.wait_for(korva::sim::scaled(15s)) != std::future_status::ready) {
    ADD_FAILURE() << "the destructor still waits for the worker";
    std::abort();  // it would wait for ever
  }
}
