#include "SYS/CPUReader.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <korva/hostio.hpp>

namespace KorvaIO::SYS {
namespace {

// Plain constant: the sampler may still run while static objects are destroyed at exit.
constexpr const char* statFileName = "/proc/stat";

const std::vector<std::string> cpuIdentifiers = {"user", "nice",    "system", "idle",  "iowait",
                                                 "irq",  "softirq", "steal",  "guest", "guest_nice"};

constexpr size_t kColumnsRead = 5;  // user .. iowait
constexpr size_t kColumnsNeeded = 4;  // user .. idle

}  // namespace

CPUReader::CPUReader() : loads_(std::make_shared<std::map<std::string, std::vector<float>>>()) {}

CPUReader::~CPUReader() { StopReading(); }

void CPUReader::StartReading(int period_ms) {
  StopReading();
  if (period_ms < 1) period_ms = 1;
  running_ = true;
  thread_ = std::thread(&CPUReader::_loop, this, period_ms);
}

void CPUReader::StopReading() {
  {
    std::lock_guard<std::mutex> g(wake_lock_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CPUReader::_loop(int period_ms) {
  while (running_) {
    SampleOnce();
    std::unique_lock<std::mutex> g(wake_lock_);
    wake_.wait_for(g, std::chrono::milliseconds(period_ms), [this] { return !running_; });
  }
}

void CPUReader::SampleOnce() {
  std::lock_guard<std::mutex> g(lock_);
  _updateCPULoadInfo();
}

void CPUReader::_updateCPULoadInfo() {
  Sample sample;
  // A CPU line per core and the interrupt counters: well below this on any board.
  std::string text;
  if (!korva::hostio::readSmallFile(statFileName, 256 * 1024, text)) {
    // No load can be told now: the last ones would be published as the current ones.
    current_.clear();
    loads_->clear();
    return;
  }
  std::istringstream in(text);
  std::string line;
  bool duplicate = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string label;
    if (!(words >> label) || label.find("cpu") == std::string::npos) break;
    std::unordered_map<std::string, unsigned long long> columns;
    std::string word;
    try {
      for (size_t k = 0; k < kColumnsRead && words >> word; ++k) {
        size_t used = 0;
        const unsigned long long v = std::stoull(word, &used, 10);
        if (used != word.size()) throw std::invalid_argument(word);
        columns[cpuIdentifiers[k]] = v;
      }
    } catch (const std::exception&) {
      continue;  // a malformed line gives no load this period; it must not end the thread
    }
    if (columns.size() < kColumnsNeeded) continue;
    duplicate = duplicate || sample.count(label) != 0;
    sample[label] = std::move(columns);
  }
  // Without a whole all-processor line (an empty, binary or garbled file), or with a processor
  // twice, the file is not the kernel's: no load can be told, and none of the last ones stands.
  if (duplicate || sample.count("cpu") == 0) {
    current_.clear();
    loads_->clear();
    return;
  }

  previous_ = std::move(current_);
  current_ = std::move(sample);
  // Only this period's shares: a processor whose line is gone or garbled has no load now.
  loads_->clear();
  if (previous_.empty()) return;

  for (const auto& [label, now] : current_) {
    auto prev_it = previous_.find(label);
    if (prev_it == previous_.end()) continue;
    const auto& before = prev_it->second;
    const auto& after = now;  // clang cannot capture a structured binding
    auto delta = [&](const char* col, unsigned long long& d) {
      const unsigned long long a = after.at(col), b = before.at(col);
      if (a < b) return false;  // counters went backwards (reset): no share from this pair
      d = a - b;
      return true;
    };
    unsigned long long d_system, d_nice, d_user, d_idle;
    if (!delta("system", d_system) || !delta("nice", d_nice) || !delta("user", d_user) || !delta("idle", d_idle)) {
      loads_->erase(label);
      continue;
    }
    const unsigned long long total = d_user + d_nice + d_system + d_idle;
    if (total == 0) {
      // No tick elapsed: there is no share to report (0/0), so the label has no load now.
      loads_->erase(label);
      continue;
    }
    auto share = [total](unsigned long long d) {
      return static_cast<float>(static_cast<double>(d) / static_cast<double>(total) * 100.0);
    };
    (*loads_)[label] = {share(d_system), share(d_nice), share(d_user)};
  }
}

std::shared_ptr<std::map<std::string, std::vector<float>>> CPUReader::LatestCPUUsageDetailed() {
  std::lock_guard<std::mutex> g(lock_);
  return std::make_shared<std::map<std::string, std::vector<float>>>(*loads_);
}

std::shared_ptr<std::map<std::string, float>> CPUReader::LatestCPUUsage() {
  auto detailed = LatestCPUUsageDetailed();
  auto out = std::make_shared<std::map<std::string, float>>();
  for (const auto& [label, v] : *detailed) (*out)[label] = v[0] + v[1] + v[2];
  return out;
}

float CPUReader::LatestCPUAvg() {
  auto usage = LatestCPUUsage();
  auto it = usage->find("cpu");
  if (it == usage->end()) throw std::runtime_error("CPU load not available yet");
  return it->second;
}

}  // namespace KorvaIO::SYS
