#include "Util/FailureLines.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "korva_failure_log.hpp"

namespace KorvaIO::Util::FailureLines {

namespace {

using Key = std::pair<std::string, std::string>;

struct Entry {
  std::shared_ptr<KorvaCommon::RepeatedFailureLog> log;
  bool failing = false;
  std::chrono::steady_clock::time_point last_failure{};
};

// The lines are written outside the guard: a reader of a working device never waits for
// another device's line to leave.
struct Spells {
  std::mutex lock;
  std::map<Key, Entry> entries;
  std::atomic<int> failing{0};  // entries in a spell: successes look nothing up while it is 0
};

Spells& spells() {
  static auto* s = new Spells;  // lives to the process's end: devices may fail during exit
  return *s;
}

}  // namespace

void Line(Stream to, const std::string& line) {
  const std::string whole = line + "\n";
  std::ostream& out = to == Stream::Out ? std::cout : std::cerr;
  out.write(whole.data(), static_cast<std::streamsize>(whole.size())).flush();
}

void Failed(const std::string& device, const char* kind, const std::string& line, Stream to) {
  Spells& s = spells();
  std::shared_ptr<KorvaCommon::RepeatedFailureLog> log;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    Entry& e = s.entries[Key(device, kind)];
    if (!e.log) {
      e.log = std::make_shared<KorvaCommon::RepeatedFailureLog>(
          device + " " + kind, [to](const std::string& text, bool) { Line(to, text); });
    }
    if (!e.failing) {
      e.failing = true;
      ++s.failing;
    }
    e.last_failure = std::chrono::steady_clock::now();
    log = e.log;
  }
  log->failed(line);
}

void Succeeded(const std::string& device, const char* kind) {
  Spells& s = spells();
  if (s.failing.load(std::memory_order_relaxed) == 0) return;
  std::shared_ptr<KorvaCommon::RepeatedFailureLog> log;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = s.entries.find(Key(device, kind));
    if (it == s.entries.end() || !it->second.failing) return;
    // A device that fails on every other frame is one spell, not a line for each frame and
    // one for the next good one: a spell ends after a whole period without a failure.
    if (std::chrono::steady_clock::now() - it->second.last_failure < KorvaCommon::RepeatedFailureLog::kEvery) return;
    it->second.failing = false;
    --s.failing;
    log = it->second.log;
  }
  log->succeeded();
}

bool AnyFailing() { return spells().failing.load(std::memory_order_relaxed) != 0; }

}  // namespace KorvaIO::Util::FailureLines
