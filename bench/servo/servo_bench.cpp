// servo_bench: the servo node's real mainRTLoop on the fake encoder, position mode with the
// torque on and the joint at its goal (the steady state: read, step, no motor write). Encoder
// transfer times 0 and 70 us (a busy wait, as a bus transfer keeps the processor), the loop
// under SCHED_FIFO and normal scheduling, idle and with every core loaded. Reported: passes per
// second, pass period p50/p99/p99.9/max, heap allocations on the loop thread per pass. Then the
// latency from publishing a position goal to the first duty write that answers it.
//   servo_bench [--seconds N]   (other arguments, Google Benchmark's, are ignored)
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/as5048b.hpp>
#include <korva/sim/fake_i2c.hpp>
#include <spdlog/spdlog.h>

#include "SRVNode.hpp"
#include "servo_bench_common.hpp"

using namespace korva::bench;
using namespace std::chrono_literals;

// ---- allocations made by the loop thread ----
namespace {
std::atomic<pthread_t> g_counted{0};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_counted.load(std::memory_order_relaxed) != 0 && pthread_equal(pthread_self(), g_counted.load())) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The encoder as the loop sees it: an angle read (two byte reads on the bus) takes the transfer
// time, half per byte read; each byte read is time-stamped.
class TimedEncoder : public korva::sim::I2CChip {
 public:
  TimedEncoder() : stamps(4000000) {}
  bool write(const uint8_t* data, size_t length) override { return chip.write(data, length); }
  bool read(uint8_t* data, size_t length) override {
    const long start = nowNs();
    const long wait = latency_ns.load() / 2;
    while (wait > 0 && nowNs() - start < wait) {
    }
    const std::size_t i = count.fetch_add(1);
    if (i < stamps.size()) stamps[i] = start;
    return chip.read(data, length);
  }
  korva::sim::AS5048BChip chip;
  std::atomic<long> latency_ns{0};
  std::vector<long> stamps;
  std::atomic<std::size_t> count{0};
};

// Motor 1's channel A: the time of each write and whether it drove the motor.
class DutyProbe : public korva::hostio::FakeDevice {
 public:
  class File : public korva::hostio::FakeFile {
   public:
    explicit File(DutyProbe* p) : p_(p) {}
    ssize_t write(const void* data, size_t length) override {
      const bool driven = length > 1;  // "0" and "1" (brake) do not drive
      p_->last = driven ? 1 : 0;
      p_->at = nowNs();
      (void)data;
      return static_cast<ssize_t>(length);
    }
    DutyProbe* p_;
  };
  std::shared_ptr<korva::hostio::FakeFile> open(int) override { return std::make_shared<File>(this); }
  std::atomic<int> last{-1};
  std::atomic<long> at{0};
};

struct Row {
  const char* sched;
  int latency_us;
  bool loaded;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = benchSeconds(argc, argv, 2);
  if (!claimLoopbackDomain()) return 1;

  // The board: factory files, the encoder, motor 1 channel A probed, the other duty files /dev/null.
  korva::sim::BoardRoot board;
  layServoBoard(board, "servo");
  board.write("/sys/class/pwm/pwmchip0/pwm0/period", "20000\n");
  const int motors[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
  for (const auto& m : motors) {
    for (int ch : {m[1], m[2]}) {
      const std::string dir = "/sys/class/pwm/pwmchip" + std::to_string(m[0]) + "/pwm" + std::to_string(ch);
      board.mkdir(dir);
      if (!(m[0] == 0 && ch == 2)) board.symlink(dir + "/duty_cycle", "/dev/null");
    }
  }
  auto probe = std::make_shared<DutyProbe>();
  korva::hostio::fake::add_device("/sys/class/pwm/pwmchip0/pwm2/duty_cycle", probe);
  auto bus = korva::sim::FakeI2CBus::install("/dev/i2c-0");
  auto encoder = std::make_shared<TimedEncoder>();
  bus->attach(0x40, encoder);

  rclcpp::init(0, nullptr);
  std::printf("servo_bench: setting up the node...\n");
  std::fflush(stdout);
  auto node = std::make_unique<ServoNode>("/opt/korva/config/current/", "nuv_srv");
  node->torque_off = false;
  const pthread_t rt = node->rt_thread.native_handle();
  g_counted = rt;

  std::printf("\n%-6s %-7s %-6s %10s %8s %8s %9s %9s %11s\n", "sched", "read us", "load", "passes/s", "p50 us",
              "p99 us", "p99.9 us", "max us", "allocs/pass");
  const Row rows[] = {{"FIFO", 0, false}, {"FIFO", 70, false}, {"normal", 0, false}, {"normal", 70, false},
                      {"FIFO", 0, true},  {"FIFO", 70, true},  {"normal", 0, true},  {"normal", 70, true}};
  for (const auto& row : rows) {
    const bool fifo = std::strcmp(row.sched, "FIFO") == 0;
    if (!setScheduling(rt, fifo) && fifo) {
      std::printf("%-6s (SCHED_FIFO refused here)\n", row.sched);
      continue;
    }
    encoder->latency_ns = row.latency_us * 1000L;
    std::vector<pid_t> load;
    if (row.loaded) load = loadEveryCore();
    std::this_thread::sleep_for(200ms);
    const unsigned passes_before = node->loop_count;
    const long allocs_before = g_allocations;
    encoder->count = 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::size_t reads = std::min(encoder->count.load(), encoder->stamps.size());
    const unsigned passes = node->loop_count - passes_before;
    const long allocs = g_allocations - allocs_before;
    endLoad(load);
    // Reads per pass (the angle may take more than one bus read).
    const std::size_t k = passes ? std::max<std::size_t>(1, (reads + passes / 2) / passes) : 1;
    std::vector<long> periods;
    for (std::size_t i = k; i < reads; i += k) periods.push_back(encoder->stamps[i] - encoder->stamps[i - k]);
    std::printf("%-6s %-7d %-6s %10.0f %8.1f %8.1f %9.1f %9.1f %11.4f\n", row.sched, row.latency_us,
                row.loaded ? "cores" : "idle", static_cast<double>(passes) / seconds, percentileUs(periods, 0.5),
                percentileUs(periods, 0.99), percentileUs(periods, 0.999), percentileUs(periods, 1.0),
                passes ? static_cast<double>(allocs) / passes : 0.0);
    std::fflush(stdout);
  }
  g_counted = 0;

  // Goal to duty over DDS: another node publishes, the executor delivers, the loop writes.
  setScheduling(rt, true);
  encoder->latency_ns = 70000;
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node->node);
  std::thread spin([&] { executor.spin(); });
  auto talker = std::make_shared<rclcpp::Node>("servo_bench_goal");
  auto pub = talker->create_publisher<std_msgs::msg::Float32>(node->topic_prefix + "/goal/position", rclcpp::QoS(10));
  for (auto end = Clock::now() + 10s; pub->get_subscription_count() == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  const float here = static_cast<float>(node->position > ServoNode::kPi ? node->position - ServoNode::kTwoPi
                                                                        : node->position.load());
  std::vector<long> latencies;
  for (int i = 0; i < 100; ++i) {
    const bool drive = i % 2 == 0;
    std_msgs::msg::Float32 goal;
    goal.data = drive ? (here > 0 ? here - 1.0f : here + 1.0f) : here;
    const long sent = nowNs();
    pub->publish(goal);
    for (auto end = Clock::now() + 2s; Clock::now() < end;) {
      if (probe->at > sent && probe->last == (drive ? 1 : 0)) {
        latencies.push_back(probe->at - sent);
        break;
      }
      std::this_thread::sleep_for(20us);
    }
    std::this_thread::sleep_for(5ms);
  }
  std::printf("\ngoal to duty over DDS (%zu of 100 answered): p50 %.1f us, p99 %.1f us, max %.1f us\n",
              latencies.size(), percentileUs(latencies, 0.5), percentileUs(latencies, 0.99),
              percentileUs(latencies, 1.0));
  executor.cancel();
  spin.join();
  node.reset();
  rclcpp::shutdown();
  korva::hostio::fake::clear();
  return 0;
}
