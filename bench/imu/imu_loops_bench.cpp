// The reader loops (500 and 150 Hz) and the fusion loop (1100 Hz) of the IMU program, each on its
// own SCHED_FIFO thread with the program's adaptive period and a pass of representative work
// (two smoothing stages, or one fusion step), all at once as in mode 2. After the period has
// settled, prints each loop's achieved rate against its target and the p99 deviation of its pass
// period from the mean.
//   imu_loops_bench [--seconds N]   (default 20: 10 to settle, 10 measured)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IMUNodeFilters.hpp"
#include "IMUNodeRules.hpp"
#include "korva_realtime.hpp"
#include "mgos_imu_madgwick.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Loop {
  const char* name;
  korva_imu::PeriodRule rule;
  int target;
  bool fusion;
  std::vector<double> periods_ms;  // measured phase only
  long passes = 0;
  double seconds = 0;
  std::string scheduling;
};

void run(Loop& loop, double settle_s, double measure_s) {
  EMAFilter3D ema(0.1);
  BFilter3D bf(5.0, 2, loop.target);
  mgos_imu_madgwick* filter = mgos_imu_madgwick_create();
  mgos_imu_madgwick_set_params(filter, static_cast<float>(loop.target), 0.2f);
  korva_imu::AdaptivePeriod period(loop.target, korva_imu::AdaptivePeriod::Clock::now());
  loop.periods_ms.reserve(static_cast<size_t>(measure_s * loop.target * 1.5));
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::duration<double>(settle_s);
  const auto end = measure_from + std::chrono::duration<double>(measure_s);
  auto last = start;
  double x = 0.0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (now >= measure_from) {
      if (loop.passes > 0) loop.periods_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      ++loop.passes;
    }
    last = now;
    x += 0.001;
    if (loop.fusion) {
      mgos_imu_madgwick_update(filter, 0.01f, 0.0f, 0.02f, 0.1f, 0.0f, 9.8f, 0.0f, 0.0f, 0.0f);
    } else {
      ema.updateData(std::sin(x), 0.1, 9.8);
      bf.updateData(ema.x, ema.y, ema.z);
      ema.updateData(0.01, std::cos(x), 0.0);
      bf.updateData(ema.x, ema.y, ema.z);
    }
    korva_imu::adaptPeriod(period, loop.rule, 0.02, korva_imu::AdaptivePeriod::Clock::now());
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(period.period_ms));
  }
  loop.seconds = std::chrono::duration<double>(Clock::now() - measure_from).count();
  mgos_imu_madgwick_destroy(&filter);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(4.0, std::atof(argv[++i]));
  }  // other arguments are Google Benchmark's, given by ./korva bench to every program
  std::vector<Loop> loops = {{"sensor_1 reader", korva_imu::readerRule(500), 500, false, {}, 0, 0, {}},
                             {"sensor_2 reader", korva_imu::readerRule(150), 150, false, {}, 0, 0, {}},
                             {"sensor_3 reader", korva_imu::readerRule(500), 500, false, {}, 0, 0, {}},
                             {"fusion", korva_imu::fusionRule(1100), 1100, true, {}, 0, 0, {}}};
  std::vector<std::thread> threads(loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    const auto rt = korva::realtime::startThread(threads[i], [&, i] { run(loops[i], seconds / 2, seconds / 2); });
    if (!rt.created) {
      std::fprintf(stderr, "%s: %s\n", loops[i].name, rt.describe().c_str());
      return 1;
    }
    loops[i].scheduling = rt.describe();
  }
  for (auto& t : threads) t.join();

  std::printf("\n%-16s %7s %9s %8s %10s %10s  %s\n", "loop", "target", "achieved", "error", "mean ms", "p99 dev ms",
              "scheduling");
  for (auto& l : loops) {
    const double rate = l.passes / l.seconds;
    double mean = 0;
    for (double p : l.periods_ms) mean += p;
    mean /= std::max<size_t>(1, l.periods_ms.size());
    std::vector<double> dev;
    dev.reserve(l.periods_ms.size());
    for (double p : l.periods_ms) dev.push_back(std::fabs(p - mean));
    std::sort(dev.begin(), dev.end());
    const double p99 = dev.empty() ? 0 : dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
    std::printf("%-16s %7d %9.1f %7.2f%% %10.3f %10.3f  %s\n", l.name, l.target, rate,
                100.0 * (rate - l.target) / l.target, mean, p99, l.scheduling.c_str());
  }
  std::printf("goal: achieved within 1 %% of 500, 150 and 1100 Hz once the period has settled\n");
  return 0;
}
