#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>
#include <korva/sim/wait.hpp>

#include "SYS/CPUReader.hpp"
#include "SYS/SystemIO.hpp"

using KorvaIO::SYS::CPUReader;

namespace {

std::string Stat(const std::string& cpu_lines) { return cpu_lines + "intr 1 2 3\nctxt 5\ncpu9 1 1 1 1\n"; }

}  // namespace

TEST(CPUReader, SharesFromTwoSamples) {
  korva::sim::BoardRoot root;
  root.write("/proc/stat", Stat("cpu 10 0 10 80 5 1 1 0 0 0\ncpu0 10 0 10 80\ncpu1 1 1 1 1\n"));
  CPUReader reader;
  reader.SampleOnce();
  EXPECT_TRUE(reader.LatestCPUUsageDetailed()->empty());
  EXPECT_THROW(reader.LatestCPUAvg(), std::runtime_error);

  // cpu: +10 user, +10 system, +80 idle; cpu0: malformed now; cpu1: no tick elapsed.
  root.write("/proc/stat", Stat("cpu 20 0 20 160 9 1 1 0 0 0\ncpu0 20 x 20 160\ncpu1 1 1 1 1\ncpu2 5 5 5 5\n"));
  reader.SampleOnce();
  auto detailed = reader.LatestCPUUsageDetailed();
  ASSERT_EQ(detailed->size(), 1u);  // cpu9 after "intr" is never read, cpu2 is new
  const auto& cpu = detailed->at("cpu");
  ASSERT_EQ(cpu.size(), 3u);
  EXPECT_FLOAT_EQ(cpu[0], 10.0f);  // system
  EXPECT_FLOAT_EQ(cpu[1], 0.0f);   // nice
  EXPECT_FLOAT_EQ(cpu[2], 10.0f);  // user
  EXPECT_FLOAT_EQ(reader.LatestCPUUsage()->at("cpu"), 20.0f);
  EXPECT_FLOAT_EQ(reader.LatestCPUAvg(), 20.0f);

  // Next period: cpu2 gets a load, cpu stops ticking and loses its load instead of showing NaN.
  root.write("/proc/stat", Stat("cpu 20 0 20 160\ncpu2 10 5 5 10\n"));
  reader.SampleOnce();
  auto usage = reader.LatestCPUUsage();
  EXPECT_EQ(usage->count("cpu"), 0u);
  EXPECT_FLOAT_EQ(usage->at("cpu2"), 50.0f);
  for (const auto& [label, load] : *usage) EXPECT_FALSE(std::isnan(load)) << label;
  EXPECT_THROW(reader.LatestCPUAvg(), std::runtime_error);

  // No table: no load now, not the last one; loads again from the second table after it.
  root.remove("/proc/stat");
  reader.SampleOnce();
  EXPECT_TRUE(reader.LatestCPUUsage()->empty());
  root.write("/proc/stat", Stat("cpu 30 0 30 240\ncpu2 20 5 5 20\n"));
  reader.SampleOnce();
  EXPECT_TRUE(reader.LatestCPUUsage()->empty());
  root.write("/proc/stat", Stat("cpu 40 0 40 320\ncpu2 20 5 5 20\n"));
  reader.SampleOnce();
  EXPECT_FLOAT_EQ(reader.LatestCPUAvg(), 20.0f);
}

TEST(CPUReader, ThreadStartsStopsAndRestarts) {
  korva::sim::BoardRoot root;
  root.symlink("/proc", "/proc");
  CPUReader reader;
  reader.StartReading(20);
  reader.StartReading(20);  // restart: still one sampler
  ASSERT_TRUE(korva::sim::waitUntil([&] { return !reader.LatestCPUUsageDetailed()->empty(); },
                                    std::chrono::seconds(10)));
  // Stopped, so the two reads below come from one sample.
  reader.StopReading();
  auto detailed = reader.LatestCPUUsageDetailed();
  auto usage = reader.LatestCPUUsage();
  for (const auto& [label, shares] : *detailed) {
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_FLOAT_EQ(usage->at(label), shares[0] + shares[1] + shares[2]) << label;
  }
  reader.StartReading(100000);  // a long period must not delay stopping
  const auto t0 = std::chrono::steady_clock::now();
  reader.StopReading();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, korva::sim::scaled(std::chrono::milliseconds(500)));
}

namespace {

size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

}  // namespace

// Ticks advance in the fixture while the sampler runs; the share of busy ticks tells which
// samples were taken. The test waits for loads, not for times: on a loaded machine the ticker
// and the sampler may each fall behind.
TEST(SystemIOLifetime, SamplingStopsWithTheLastObject) {
  korva::sim::BoardRoot root;
  root.write("/proc/net/dev", "h\nh\n    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n");
  std::atomic<int> busy_per_step{1};  // of 4 ticks per step
  std::atomic<int> steps{0};
  std::atomic<bool> stop{false};
  auto write_stat = [&root](unsigned long long user, unsigned long long idle) {
    root.write("/proc/stat.tmp", "cpu " + std::to_string(user) + " 0 0 " + std::to_string(idle) + "\n");
    std::filesystem::rename(root.path("/proc/stat.tmp"), root.path("/proc/stat"));
  };
  // Not zero: a load made from one sample alone would show.
  write_stat(1, 3);
  auto load = [](KorvaIO::SYS::SystemIO& io) {
    KorvaIO::ValueResponse<float> r;
    return io.ReadCPULoad(r) ? r.value : -1.0f;
  };
  auto reaches = [&load](KorvaIO::SYS::SystemIO& io, float share) {
    return korva::sim::waitUntil([&] { return std::fabs(load(io) - share) <= 5.0f; }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(2));
  };

  auto cfg = KorvaIO::SYS::SystemIO_Config::Default();
  cfg.cpu_period_ms = 20;
  cfg.pin_settings.adc_files.clear();
  // A sanitizer's runtime starts a helper thread of its own along with the first thread (TSan
  // does): that one must be there before the count is taken, and the first one gone.
  pid_t first = 0;
  std::thread([&first] { first = gettid(); }).join();
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(first)); }, std::chrono::seconds(1)));
  const size_t threads = threadCount();
  auto a = std::make_unique<KorvaIO::SYS::SystemIO>();
  auto b = std::make_unique<KorvaIO::SYS::SystemIO>();
  KorvaIO::VoidResponse init;
  ASSERT_TRUE(a->Init(cfg, init)) << init.message;
  // The counters stand still until the ticker starts: however many samples were taken by now,
  // none has a load.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  KorvaIO::ValueResponse<float> early;
  EXPECT_FALSE(b->ReadCPULoad(early));
  EXPECT_EQ(early.message, "CPU load not available yet");

  std::thread ticker([&] {
    unsigned long long user = 1, idle = 3;
    while (!stop) {
      user += busy_per_step;
      idle += 4 - busy_per_step;
      write_stat(user, idle);
      ++steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_TRUE(reaches(*b, 25.0f)) << load(*b);

  a.reset();  // b still lives: sampling goes on
  busy_per_step = 3;
  EXPECT_TRUE(reaches(*b, 75.0f)) << load(*b);

  b.reset();  // the last one: sampling stops and its thread is joined, the last result stays
  // The ticker alone; a joined thread may linger in the list for a moment.
  EXPECT_TRUE(korva::sim::waitUntil([&] { return threadCount() == threads + 1; }, std::chrono::seconds(1)))
      << threadCount() << " threads";
  busy_per_step = 1;
  const int at_stop = steps;
  ASSERT_TRUE(korva::sim::waitUntil([&] { return steps >= at_stop + 25; }, std::chrono::seconds(10)));
  KorvaIO::SYS::SystemIO c;
  EXPECT_NEAR(load(c), 75.0f, 5.0f);
  stop = true;
  ticker.join();
}
