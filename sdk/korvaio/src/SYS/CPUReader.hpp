// Samples the processor time counters of "/proc/stat" on a background thread and keeps, per
// line label ("cpu", "cpu0", ...), the system, nice and user shares of the last period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KorvaIO::SYS {

class CPUReader {
 public:
  using Sample = std::map<std::string, std::unordered_map<std::string, unsigned long long>>;

  CPUReader();
  ~CPUReader();
  CPUReader(const CPUReader&) = delete;
  CPUReader& operator=(const CPUReader&) = delete;

  // Restarts the sampler if one runs.
  void StartReading(int period_ms);
  // Stops and joins the sampler (returns within about one period).
  void StopReading();

  // Snapshot: label -> {system, nice, user} percent.
  std::shared_ptr<std::map<std::string, std::vector<float>>> LatestCPUUsageDetailed();
  // Snapshot: label -> system + nice + user percent.
  std::shared_ptr<std::map<std::string, float>> LatestCPUUsage();
  // Load of the all-processor line "cpu". Throws std::runtime_error while it has no load
  // (before the second sample, or when no tick elapsed).
  float LatestCPUAvg();

  // One sample now (also what the thread does each period); public for tests and probes.
  void SampleOnce();

 private:
  void _updateCPULoadInfo();  // lock held
  void _loop(int period_ms);

  Sample previous_;
  Sample current_;
  std::shared_ptr<std::map<std::string, std::vector<float>>> loads_;
  std::mutex lock_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  // Wakes the sampler's sleep so StopReading need not wait a whole period.
  std::mutex wake_lock_;
  std::condition_variable wake_;
};

}  // namespace KorvaIO::SYS
