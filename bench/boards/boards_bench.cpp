// The device programs of the sonar, analogue/PWM and CAN motor drive boards as they run:
// messages per second and CPU share at their rates, resident memory against a bare Fast DDS
// participant, and the speed-to-frame latency of the CAN drive.
// Each case starts the real program on a simulated board and measures it from outside.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/can_peer.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ultrasonic.hpp>
#include <korva_ros2_testing/domain.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/range.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>
#include <yaml-cpp/yaml.h>

#include "program_usage.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kWindow = 3000ms;

void layOut(korva::sim::BoardRoot& board, const char* type) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", std::string("KRV0000001\n") + type + "\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);  // recording stubs
}

// Counts the messages of a topic in this process.
template <class Message>
struct Counter {
  std::shared_ptr<rclcpp::Node> node = std::make_shared<rclcpp::Node>("boards_bench_counter");
  std::atomic<size_t> count{0};
  typename rclcpp::Subscription<Message>::SharedPtr sub;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::thread spin;

  explicit Counter(const std::string& topic) {
    sub = node->template create_subscription<Message>(topic, rclcpp::QoS(10), [this](const Message&) { ++count; });
    executor.add_node(node);
    spin = std::thread([this] { executor.spin(); });
  }
  ~Counter() {
    executor.cancel();
    spin.join();
  }
};

void report(benchmark::State& state, korva::sim::Program& program, double messages, double cpu) {
  // The baseline once per run: every board is set against the same participant.
  static const double bare_mib = korva::bench::bareParticipantRssKiB() / 1024.0;
  state.counters["msgs_per_s"] = messages / std::chrono::duration<double>(kWindow).count();
  state.counters["cpu_pct"] = cpu;
  state.counters["rss_MiB"] = korva::bench::processRssKiB(program.pid()) / 1024.0;
  state.counters["bare_dds_MiB"] = bare_mib;
  state.counters["over_bare_MiB"] = state.counters["rss_MiB"] - state.counters["bare_dds_MiB"];
}

void BM_JfzProgram(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  korva::sim::BoardRoot board;
  layOut(board, "jfz");
  const std::string params = "/opt/korva/config/current/jfz/launch_param_jfz.yaml";
  YAML::Node p = YAML::Load(board.read(params));
  p["p1"]["value"] = rate;
  board.write(params, YAML::Dump(p));
  for (int ch : {1, 2, 4, 5, 6, 7, 9, 14}) {
    board.write("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(ch) + "_raw", "32768\n");
  }
  Counter<std_msgs::msg::Float32MultiArray> adc("/korva/jfz/id001/adc");
  korva::sim::Program program({KORVA_JFZ_PROGRAM});
  if (!program.waitFor("Main Thread Loop", 10s)) return state.SkipWithError("program did not start");
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    const size_t before = adc.count;
    const double cpu = korva::bench::cpuPercent(program.pid(), kWindow);
    report(state, program, static_cast<double>(adc.count - before), cpu);
  }
}
BENCHMARK(BM_JfzProgram)->Arg(10000)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SonarProgram(benchmark::State& state) {
  korva::sim::BoardRoot board;
  layOut(board, "sonar");
  korva::sim::UltrasonicSim sim({.distance_mm = 1500, .period_ms = 50});
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  Counter<sensor_msgs::msg::Range> range("/korva/sonar/id001/range");
  korva::sim::Program program({KORVA_SONAR_PROGRAM});
  if (!program.waitFor("Pinging Sonar Sensor", 10s)) return state.SkipWithError("program did not start");
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    const size_t before = range.count;
    const double cpu = korva::bench::cpuPercent(program.pid(), kWindow);
    report(state, program, static_cast<double>(range.count - before), cpu);
  }
}
BENCHMARK(BM_SonarProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

// Speed message to CAN frame: published here, over DDS to the real program (on the board
// simulator), through its CAN socket to the peer listener in this process.
void BM_K8SpeedToFrame(benchmark::State& state) {
  korva::sim::BoardRoot board;
  layOut(board, "k8");
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/can0.sock\n");
  korva::sim::CanPeerServer peer(board.path("/sim/can0.sock"));
  korva::sim::Program program(korva::sim::boardCommand({KORVA_K8_PROGRAM}));
  if (!program.waitFor("Starting motors", 10s)) return state.SkipWithError("program did not start");
  auto node = std::make_shared<rclcpp::Node>("boards_bench_k8");
  auto pub = node->create_publisher<std_msgs::msg::Float32>("/korva/k8/id001/motor_1_speed", rclcpp::QoS(10));
  for (auto end = std::chrono::steady_clock::now() + 5s; pub->get_subscription_count() == 0;) {
    if (std::chrono::steady_clock::now() > end) return state.SkipWithError("no match");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 10; ++i) peer.poll(20, [](const can_frame&) {});  // the START frames
  std::vector<double> us;
  for (auto _ : state) {
    std_msgs::msg::Float32 msg;
    msg.data = static_cast<float>(us.size() % 7) * 0.1f;
    const auto sent = std::chrono::steady_clock::now();
    pub->publish(msg);
    bool got = false;
    for (auto end = sent + 1s; !got && std::chrono::steady_clock::now() < end;) {
      peer.poll(100, [&](const can_frame& f) { got = got || f.can_id == 2; });
    }
    if (!got) return state.SkipWithError("frame lost");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_K8SpeedToFrame)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Loopback only, on a domain of its own, before any participant exists; children inherit it.
  if (korva_ros2_testing::claim_domain() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rclcpp::init(0, nullptr);
  benchmark::RunSpecifiedBenchmarks();
  rclcpp::shutdown();
  benchmark::Shutdown();
  return 0;
}
