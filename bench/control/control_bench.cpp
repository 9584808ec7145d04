// One step of each loop that runs at 500-1100 Hz on the board: a joint controller's doLoop,
// the IMU's three-axis Butterworth smoothing (and one fourth-order axis alone) and a Madgwick
// update in its 9-axis and 6-axis forms. Each reports "allocs", the heap allocations per call
// made on the benchmark's own thread, which must stay 0.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <Iir.h>
#include <korva/sim/board_root.hpp>

#include "IMUNodeFilters.hpp"
#include "KRVPositionControl.hpp"
#include "KRVTorqueControl.hpp"
#include "KRVVelocityControl.hpp"
#include "korva_common.hpp"
#include "mgos_imu_madgwick.h"

// Counts allocations per thread so DDS threads in the background do not show up. Kept out
// of line so the compiler does not pair an inlined malloc with a delete call site.
namespace {
thread_local unsigned long t_allocs = 0;
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace KorvaCommon::Controllers;

// A slowly varying signal so the steps take their ordinary branches, not a fixed point.
struct Signal {
  std::array<float, 256> v{};
  Signal(float amplitude, float offset) {
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = offset + amplitude * std::sin(6.2831853f * static_cast<float>(i) / v.size());
  }
  float operator[](size_t i) const { return v[i & 255]; }
};

const Signal kAngle(1.2f, 0.0f), kNoise(0.05f, 0.0f), kGravity(0.3f, 9.7f);

void ReportAllocs(benchmark::State& state, unsigned long before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(t_allocs - before), benchmark::Counter::kAvgIterations);
}

const char* const kParamFile = "/opt/korva/config/current/servo/controller.yaml";

std::string ParamFile() {
  const struct {
    const char* name;
    const char* type;
    const char* value;
  } rows[] = {{"Kp", "double", "1.2"},          {"Ki", "double", "0.4"},
              {"Kd", "double", "0.05"},         {"limit_min", "double", "-3"},
              {"limit_max", "double", "3"},     {"error_threshold", "double", "0.01"},
              {"pwm_max", "double", "0.8"},     {"pwm_min", "double", "0.1"},
              {"integral_history", "double", "0.99"}, {"show_debug", "bool", "false"},
              {"overload_safety_interval", "int", "500"}, {"overload_threshold", "double", "5"}};
  std::string s;
  int key = 1;
  for (const auto& r : rows) {
    s += "p" + std::to_string(key++) + ":\n  name: " + r.name + "\n  description: " + r.name +
         "\n  type: " + r.type + "\n  value: " + r.value + "\n";
    if (std::string(r.type) != "bool") s += "  min: -1000\n  max: 1000\n";
  }
  return s;
}

// Built in main once rclcpp is up; each controller has a node of its own because they
// declare the same parameter names.
struct Controllers {
  std::shared_ptr<KRVPositionControl> position;
  std::shared_ptr<KRVVelocityControl> velocity;
  std::shared_ptr<KRVTorqueControl> torque;
};
Controllers* g_controllers = nullptr;

void BM_PositionControlStep(benchmark::State& state) {
  auto& c = *g_controllers->position;
  c.goal = 0.5f;
  size_t i = 0;
  const unsigned long before = t_allocs;
  for (auto _ : state) {
    c.current = kAngle[i++];
    benchmark::DoNotOptimize(c.doLoop());
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_PositionControlStep);

void BM_VelocityControlStep(benchmark::State& state) {
  auto& c = *g_controllers->velocity;
  c.goal = 0.5f;
  size_t i = 0;
  const unsigned long before = t_allocs;
  for (auto _ : state) {
    c.current = kAngle[i++];
    benchmark::DoNotOptimize(c.doLoop());
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_VelocityControlStep);

void BM_TorqueControlStep(benchmark::State& state) {
  auto& c = *g_controllers->torque;
  const unsigned long before = t_allocs;
  for (auto _ : state) benchmark::DoNotOptimize(c.doLoop());
  ReportAllocs(state, before);
}
BENCHMARK(BM_TorqueControlStep);

// Arg: filter order, at the IMU's 500 Hz with a 5 Hz cutoff.
void BM_BFilter3DStep(benchmark::State& state) {
  BFilter3D f(5.0, static_cast<int>(state.range(0)), 500.0);
  size_t i = 0;
  const unsigned long before = t_allocs;
  for (auto _ : state) {
    f.updateData(kNoise[i], kNoise[i + 85], kGravity[i]);
    ++i;
    benchmark::DoNotOptimize(f.x.load(std::memory_order_relaxed));
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_BFilter3DStep)->DenseRange(1, 4);

void BM_IirLowPass4Step(benchmark::State& state) {
  Iir::Butterworth::LowPass<4> f;
  f.setup(500.0, 5.0);
  size_t i = 0;
  const unsigned long before = t_allocs;
  for (auto _ : state) {
    double in = kGravity[i++];
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(f.filter(in));
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_IirLowPass4Step);

struct Madgwick {
  mgos_imu_madgwick* f = mgos_imu_madgwick_create();
  Madgwick() { mgos_imu_madgwick_set_params(f, 1100.0f, 0.1f); }
  ~Madgwick() { mgos_imu_madgwick_destroy(&f); }
};

void BM_Madgwick9AxisUpdate(benchmark::State& state) {
  Madgwick m;
  size_t i = 0;
  const unsigned long before = t_allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mgos_imu_madgwick_update(m.f, kNoise[i], -kNoise[i + 40], 0.02f,
                                                      kNoise[i + 85], 0.1f, kGravity[i], 22.0f,
                                                      5.0f + kNoise[i + 20], -40.0f));
    ++i;
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_Madgwick9AxisUpdate);

// The form the IMU program reaches when the magnetometer reads zero.
void BM_Madgwick6AxisUpdate(benchmark::State& state) {
  Madgwick m;
  size_t i = 0;
  const unsigned long before = t_allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mgos_imu_madgwick_update(m.f, kNoise[i], -kNoise[i + 40], 0.02f,
                                                      kNoise[i + 85], 0.1f, kGravity[i], 0.0f,
                                                      0.0f, 0.0f));
    ++i;
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_Madgwick6AxisUpdate);

void BM_MadgwickUpdateIMU(benchmark::State& state) {
  Madgwick m;
  size_t i = 0;
  const unsigned long before = t_allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mgos_imu_madgwick_updateIMU(m.f, kNoise[i], -kNoise[i + 40], 0.02f,
                                                         kNoise[i + 85], 0.1f, kGravity[i]));
    ++i;
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_MadgwickUpdateIMU);

}  // namespace

int main(int argc, char** argv) {
  // Loopback only, on a domain of its own, before any participant exists.
  setenv("ROS_LOCALHOST_ONLY", "1", 1);
  setenv("ROS_DOMAIN_ID", "217", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // "allocs=0" means nothing unless the counter sees a known allocation.
  {
    const unsigned long before = t_allocs;
    std::string probe(200, 'x');
    benchmark::DoNotOptimize(probe.data());
    if (t_allocs == before) {
      std::fprintf(stderr, "control_bench: allocation counter is not in use\n");
      return 1;
    }
  }

  rclcpp::init(0, nullptr);
  int rc = 0;
  {
    korva::sim::BoardRoot board;
    board.write(kParamFile, ParamFile());
    try {
      auto node = [](const char* name) { return std::make_shared<rclcpp::Node>(name); };
      auto log_node = node("korva_control_bench");
      auto log = std::make_shared<KorvaCommon::KorvaLogManager>(log_node,
                                                                "/opt/korva/log/control_bench.txt");
      Controllers c;
      c.position = std::make_shared<KRVPositionControl>(kParamFile, node("korva_bench_position"), log);
      c.velocity = std::make_shared<KRVVelocityControl>(kParamFile, node("korva_bench_velocity"), log);
      c.torque = std::make_shared<KRVTorqueControl>(kParamFile, node("korva_bench_torque"), log);
      g_controllers = &c;
      benchmark::RunSpecifiedBenchmarks();
      g_controllers = nullptr;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "control_bench: %s\n", e.what());
      rc = 1;
    }
  }
  benchmark::Shutdown();
  rclcpp::shutdown();
  return rc;
}
