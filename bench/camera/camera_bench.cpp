// The camera program's node in this process on the fake camera at 640x480 MJPEG (still frames,
// so the fake's JPEG encoding is not measured), a subscriber beside it on DDS.
// BM_CameraFrames/<frequency>: frames per second received, read-to-receive latency (the
// image's stamp is taken right after the frame was read; p50, p99), CPU of the whole process
// per frame and operator new calls of the whole process per frame (subscriber included).
// BM_CameraPublishAllocations: allocations per captured frame without any subscriber, i.e. the
// capture and publish path alone (goal: none).
// BM_CameraToOtherProcess: the same frames at 30 Hz received by a subscriber in another process
// (this program with --listen), over the transport: frames per second and read-to-receive
// latency. With --camera thermal the camera is a YUYV-only one and the node publishes raw
// images (614 kB each at 640x480) instead of JPEG.
// RSS beside a bare Fast DDS participant: bench/footprint (footprint_bench --types camera).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <csignal>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>
#include <korva/sim/program.hpp>
#include <korva_ros2_testing/domain.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>
#include <sensor_msgs/msg/image.hpp>

#include "CAMNode.hpp"

namespace {
std::atomic<long> g_news{0};
}  // namespace

// Counting replacements of the global allocation functions; GCC takes their inlined free for a
// mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using sensor_msgs::msg::CompressedImage;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string g_model = "usb";  // --camera <model>

// One board, camera and node for the whole run (one log manager per process).
struct Bench {
  Bench() {
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
    const std::string config = "/opt/korva/config/current/";
    board.write("/opt/korva/config/permanent/hardware.vmx", "KRV1\ncamera\n");
    board.write("/proc/cpuinfo", "Serial : 1\n");
    board.write(config + "manager/launch_config_manager.yaml",
                "node:\n  mode: 0\n  name_space: default\n  frame_id: base_link\n");
    // A thermal camera has YUYV only: raw images (mode 1) in that format.
    const std::string raw = g_model == "thermal" ? "1" : "0";
    board.write(config + "camera/launch_config_camera.yaml", "node: {mode: " + raw +
                                                                 ", param_init: 1}\nsensor_1: {name: v4l, video_port: 0, "
                                                                 "format: " + raw + ", memory: 0}\n");
    board.write(config + "camera/launch_param_camera.yaml",
                "p1: {name: frequency, description: f, type: int, value: 30, min: 0, max: 120}\n"
                "p2: {name: topic_publisher_qos, description: q, type: string, value: besteffort, "
                "options: besteffort|reliable}\n"
                "p3: {name: resolution, description: r, type: string, value: 640x480, options: 640x480}\n");
    board.mkdir("/opt/korva/log");
    cam = korva::sim::FakeV4L2Camera::install("/dev/video0");
    cam->describe(g_model);
    cam->still = true;
    node = std::make_unique<CAMNode>(config, "nuv_cam");
  }
  ~Bench() {
    node.reset();
    korva::hostio::fake::clear();
  }
  int frames() {
    std::lock_guard<std::mutex> lock(cam->lock());
    return cam->frames;
  }

  korva::sim::BoardRoot board;
  std::shared_ptr<korva::sim::FakeV4L2Camera> cam;
  std::unique_ptr<CAMNode> node;
};

std::unique_ptr<Bench> g_bench;
Bench& bench() {
  if (!g_bench) g_bench = std::make_unique<Bench>();
  return *g_bench;
}

void setFrequency(int hz) {
  bench().node->node->set_parameter(rclcpp::Parameter("frequency", hz));
  std::this_thread::sleep_for(1500ms);  // the reload follows 500 ms to 1 s later
}

void BM_CameraFrames(benchmark::State& state) {
  const int hz = static_cast<int>(state.range(0));
  setFrequency(hz);
  auto listener = std::make_shared<rclcpp::Node>("camera_bench_listener");
  std::mutex m;
  std::vector<double> latency_ms;
  bool counting = false;
  auto sub = listener->create_subscription<CompressedImage>(
      "/korva/camera/id001/image/compressed", rclcpp::SensorDataQoS(), [&](const CompressedImage& img) {
        const double at = nowSeconds();
        std::lock_guard<std::mutex> lock(m);
        if (counting) latency_ms.push_back((at - img.header.stamp.sec - img.header.stamp.nanosec * 1e-9) * 1e3);
      });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(listener);
  std::thread spin([&] { executor.spin(); });
  std::this_thread::sleep_for(1s);  // matched

  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    const long news0 = g_news.load();
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(m);
      counting = true;
    }
    std::this_thread::sleep_for(4s);
    std::vector<double> got;
    {
      std::lock_guard<std::mutex> lock(m);
      counting = false;
      got = latency_ms;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double n = static_cast<double>(std::max<size_t>(1, got.size()));
    std::sort(got.begin(), got.end());
    state.counters["frames_per_s"] = got.size() / seconds;
    state.counters["latency_p50_ms"] = got.empty() ? -1 : got[got.size() / 2];
    state.counters["latency_p99_ms"] = got.empty() ? -1 : got[std::min(got.size() - 1, got.size() * 99 / 100)];
    state.counters["cpu_ms_per_frame"] = (cpuSeconds() - cpu0) * 1e3 / n;
    state.counters["allocs_per_frame"] = (g_news.load() - news0) / n;
  }
  executor.cancel();
  spin.join();
}
BENCHMARK(BM_CameraFrames)->Arg(30)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CameraToOtherProcess(benchmark::State& state) {
  setFrequency(30);
  const bool raw = g_model == "thermal";
  state.SetLabel(raw ? "raw image" : "compressed image");
  for (auto _ : state) {
    korva::sim::Program listener({"/proc/self/exe", "--listen", raw ? "raw" : "compressed"});
    if (!listener.waitFor("first\n", 20s)) {
      state.SkipWithError("the listener got no frame");
      break;
    }
    std::this_thread::sleep_for(4s);
    listener.signal(SIGTERM);
    listener.wait(5s);
    std::istringstream lines(listener.output());
    std::vector<double> got;
    for (std::string word; lines >> word;) {
      if (word == "ms") {
        double v = 0;
        if (lines >> v) got.push_back(v);
      }
    }
    std::sort(got.begin(), got.end());
    state.counters["frames_per_s"] = got.size() / 4.0;
    state.counters["latency_p50_ms"] = got.empty() ? -1 : got[got.size() / 2];
    state.counters["latency_p99_ms"] = got.empty() ? -1 : got[std::min(got.size() - 1, got.size() * 99 / 100)];
  }
}
BENCHMARK(BM_CameraToOtherProcess)->Iterations(1)->Unit(benchmark::kSecond);

// The other process of BM_CameraToOtherProcess: one line per frame after the first.
template <typename T>
int listen(const std::string& topic) {
  auto node = std::make_shared<rclcpp::Node>("camera_bench_other_process");
  bool first = true;
  auto sub = node->create_subscription<T>(topic, rclcpp::SensorDataQoS(), [&](const T& img) {
    const double ms = (nowSeconds() - img.header.stamp.sec - img.header.stamp.nanosec * 1e-9) * 1e3;
    if (first) {
      std::cout << "first" << std::endl;
      first = false;
    } else {
      std::cout << "ms " << ms << "\n";
    }
  });
  rclcpp::spin(node);
  std::cout << std::flush;
  return 0;
}

void BM_CameraPublishAllocations(benchmark::State& state) {
  setFrequency(120);
  for (auto _ : state) {
    const int f0 = bench().frames();
    const long news0 = g_news.load();
    std::this_thread::sleep_for(3s);
    const int frames = std::max(1, bench().frames() - f0);
    state.counters["frames"] = frames;
    state.counters["allocs_per_frame"] = static_cast<double>(g_news.load() - news0) / frames;
  }
}
BENCHMARK(BM_CameraPublishAllocations)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--listen") == 0) {
    // A child of the bench: in its parent's domain.
    rclcpp::init(0, nullptr);
    const std::string prefix = "/korva/camera/id001/image";
    const int rc = std::strcmp(argv[2], "raw") == 0 ? listen<sensor_msgs::msg::Image>(prefix)
                                                     : listen<CompressedImage>(prefix + "/compressed");
    rclcpp::shutdown();
    return rc;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--camera") == 0) g_model = argv[i + 1];
  }
  if (korva_ros2_testing::claim_domain() < 0) return 1;
  rclcpp::init(0, nullptr);
  benchmark::Initialize(&argc, argv);
  bench();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_bench.reset();
  rclcpp::shutdown();
  return 0;
}
