// The camera program's node in this process on the fake camera at 640x480 MJPEG (still frames,
// so the fake's JPEG encoding is not measured), a subscriber beside it on DDS.
// BM_CameraFrames/<frequency>: frames per second received, read-to-receive latency (the
// image's stamp is taken right after the frame was read; p50, p99), CPU of the whole process
// per frame and operator new calls of the whole process per frame (subscriber included).
// BM_CameraPublishAllocations: allocations per captured frame without any subscriber, i.e. the
// capture and publish path alone (goal: none).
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

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>
#include <korva_ros2_testing/domain.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>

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

// One board, camera and node for the whole run (one log manager per process).
struct Bench {
  Bench() {
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
    const std::string config = "/opt/korva/config/current/";
    board.write("/opt/korva/config/permanent/hardware.vmx", "KRV1\ncamera\n");
    board.write("/proc/cpuinfo", "Serial : 1\n");
    board.write(config + "manager/launch_config_manager.yaml",
                "node:\n  mode: 0\n  name_space: default\n  frame_id: base_link\n");
    board.write(config + "camera/launch_config_camera.yaml",
                "node: {mode: 0, param_init: 1}\nsensor_1: {name: v4l, video_port: 0, format: 0, memory: 0}\n");
    board.write(config + "camera/launch_param_camera.yaml",
                "p1: {name: frequency, description: f, type: int, value: 30, min: 0, max: 120}\n"
                "p2: {name: topic_publisher_qos, description: q, type: string, value: besteffort, "
                "options: besteffort|reliable}\n"
                "p3: {name: resolution, description: r, type: string, value: 640x480, options: 640x480}\n");
    board.mkdir("/opt/korva/log");
    cam = korva::sim::FakeV4L2Camera::install("/dev/video0");
    cam->describe("usb");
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
