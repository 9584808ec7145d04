/*
 * Condenses a stream of failure and success reports into a few lines: the first failure at once,
 * then a count at most once per period, then one closing line. Both reporting methods decide under
 * the mutex what to write and call the sink only after releasing it, so a slow sink does not block
 * other threads at the lock.
 */
#include "korva_failure_log.hpp"

#include <iostream>

namespace KorvaCommon {

namespace {

// One write per line, so that other threads' output cannot land inside it.
void standardError(const std::string& line, bool) {
  const std::string whole = line + "\n";
  std::cerr.write(whole.data(), static_cast<std::streamsize>(whole.size())).flush();
}

}  // namespace

RepeatedFailureLog::RepeatedFailureLog(std::string what, Sink sink, Clock::duration every,
                                       std::function<Clock::time_point()> now, Clock::duration settle)
    : what_(std::move(what)),
      sink_(sink ? std::move(sink) : Sink(standardError)),
      every_(every),
      now_(std::move(now)),
      settle_(settle) {}

RepeatedFailureLog RepeatedFailureLog::settling(std::string what) {
  return RepeatedFailureLog(std::move(what), {}, kEvery, Clock::now, kEvery);
}

void RepeatedFailureLog::failed(const std::string& line) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    ++spell_;
    // A failure restarts the settling time: the next success sets a new working_since_.
    working_ = false;
    if (!failing_) {
      failing_ = true;
      pending_ = 0;
      last_written_ = now;
      out = line;
    } else {
      ++pending_;
      // This failure is already in pending_, so the next written line counts it. With a 5 s period
      // and a failure every 10 ms, the one at 5.00 s is the 500th since the first line and writes
      // "500 more".
      if (now - last_written_ < every_) return;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_written_).count();
      out = line + " (" + std::to_string(pending_) + " more in the last " + std::to_string(seconds) + " s)";
      pending_ = 0;
      last_written_ = now;
    }
  }
  sink_(out, true);
}

void RepeatedFailureLog::succeeded() {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failing_) return;
    if (settle_ > Clock::duration::zero()) {
      const Clock::time_point now = now_();
      if (!working_) {
        working_ = true;
        working_since_ = now;
      }
      if (now - working_since_ < settle_) return;
    }
    out = what_ + " works again after " + std::to_string(spell_) + (spell_ == 1 ? " failure" : " failures");
    failing_ = false;
    working_ = false;
    // spell_ counts each failure of the spell, written or not, while pending_ starts over with
    // each line.
    spell_ = 0;
    pending_ = 0;
  }
  sink_(out, false);
}

bool RepeatedFailureLog::failing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failing_;
}

}  // namespace KorvaCommon
