#pragma once
// A failure that repeats (a sensor read, a motor write, a damaged frame) is written when it
// starts, then as a count at most every few seconds, and once when it ends: a device that fails
// hundreds of times a second must not fill a board's small log card. A log given a settling time
// ends a spell only once the operation has worked that long, so a device that fails and works
// by turns is one spell with its counts, not two lines for every turn.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace KorvaCommon {

class RepeatedFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  // failing: the line tells a failure (its first line or a count), not its end.
  using Sink = std::function<void(const std::string& line, bool failing)>;
  static constexpr std::chrono::seconds kEvery{5};

  // what names the operation in the line that ends a spell ("Sensor1 read works again ...").
  // Lines go to sink, by default one whole line on standard error.
  // settle: how long the operation must have worked before its spell ends (0: at once).
  explicit RepeatedFailureLog(std::string what, Sink sink = {}, Clock::duration every = kEvery,
                              std::function<Clock::time_point()> now = Clock::now,
                              Clock::duration settle = Clock::duration::zero());
  // A log on standard error whose spells end once the operation has worked for a whole period.
  static RepeatedFailureLog settling(std::string what);

  // One failure. The first of a spell is written as line; later ones are counted and written as
  // line + " (N more in the last S s)" once every period at most.
  void failed(const std::string& line);
  // The operation worked: a spell in progress ends with one line, once it has worked for the
  // settling time.
  void succeeded();
  bool failing() const;

 private:
  const std::string what_;
  const Sink sink_;
  const Clock::duration every_;
  const std::function<Clock::time_point()> now_;
  const Clock::duration settle_;
  mutable std::mutex mutex_;
  bool failing_ = false;
  bool working_ = false;       // in a spell: it has worked since its last failure
  Clock::time_point working_since_{};
  std::uint64_t spell_ = 0;    // failures since the spell began
  std::uint64_t pending_ = 0;  // failures not written yet
  Clock::time_point last_written_{};
};

}  // namespace KorvaCommon
