/*
 * Writes outputs on threads of their own and brings them to 0 when the program stops. In
 * OutputLanes a request raises a lane's counter, the lane thread writes and copies the counter
 * value it served into done, and waiters compare done with their tickets. Counters and futexes
 * carry all of this, without a lock. OutputStop guards ordinary writes with a mutex and a stopping
 * flag, and runs its zero function once, whether a signal or the normal program end asks first.
 * armStartStop covers the time before an OutputStop is armed.
 */
#include "korva_output_stop.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace korva {

namespace {

// Sleeps while word holds expected, at most until deadline (none: no bound).
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, const std::chrono::steady_clock::time_point* deadline) {
  // FUTEX_WAIT takes a relative timeout, so the time left is worked out anew on each call. The
  // call may also return early, which is why callers check their condition again in a loop.
  timespec rel{};
  timespec* timeout = nullptr;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // The kernel refuses a nanosecond part of a full second or more: 1500000000 ns becomes 1 s and
    // 500000000 ns.
    rel.tv_sec = static_cast<time_t>(ns / 1000000000);
    rel.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &rel;
  }
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Whether a lane that has done done covers ticket (counts wrap).
bool covers(uint32_t done, uint32_t ticket) { return static_cast<int32_t>(done - ticket) >= 0; }

}  // namespace

OutputLanes::OutputLanes(std::size_t count, std::function<bool(std::size_t)> write, Start start)
    : count_(count), write_(std::move(write)) {
  if (count_ > kMaxOutputs) throw std::invalid_argument("OutputLanes: more than 32 outputs");
  std::size_t started = 0;
  try {
    for (; started < count_; ++started) {
      auto body = [this, started] { run(started); };
      if (start) {
        start(lanes_[started].thread, body);
      } else {
        lanes_[started].thread = std::thread(body);
      }
      if (!lanes_[started].thread.joinable()) throw std::runtime_error("OutputLanes: no thread for an output");
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the process. Cutting the count to the lanes already started lets end() join exactly
    // those.
    count_ = started;
    end();
    throw;
  }
}

OutputLanes::~OutputLanes() { end(); }

void OutputLanes::end() {
  // Set before the counters are raised, so a lane woken by the change finds it and leaves its
  // loop.
  quit_ = true;
  for (std::size_t i = 0; i < count_; ++i) {
    // Raising the word, not just waking, also catches a lane that has read the old count but is
    // not asleep yet: its futex wait then returns at once.
    lanes_[i].requested.fetch_add(1);
    futexWakeAll(lanes_[i].requested);
  }
  for (std::size_t i = 0; i < count_; ++i) {
    if (lanes_[i].thread.joinable()) lanes_[i].thread.join();
  }
  count_ = 0;
}

void OutputLanes::run(std::size_t i) {
  Lane& lane = lanes_[i];
  while (!quit_.load()) {
    // Read before the write, so later requests stay open. If the count goes from 4 to 7 during the
    // write for 4, done becomes 4 and a single further write covers 5 to 7.
    const uint32_t want = lane.requested.load();
    if (want == lane.done.load()) {
      futexWait(lane.requested, want, nullptr);
      continue;
    }
    bool ok = false;
    try {
      // An exception counts as a failed write; leaving the thread function, it would end the
      // process.
      ok = write_(i);
    } catch (...) {
    }
    // The result is stored before done, and done before finished_ is raised: whoever sees the
    // ticket covered also finds the result, and no waiter sleeps through it.
    lane.ok = ok;
    lane.done = want;
    finished_.fetch_add(1);
    futexWakeAll(finished_);
  }
}

uint32_t OutputLanes::request(std::size_t i) {
  Lane& lane = lanes_[i];
  const uint32_t ticket = lane.requested.fetch_add(1) + 1;
  futexWakeAll(lane.requested);
  return ticket;
}

OutputLanes::Tickets OutputLanes::requestAll() {
  Tickets t;
  t.count = count_;
  for (std::size_t i = 0; i < count_; ++i) t.ticket[i] = request(i);
  return t;
}

bool OutputLanes::wait(const Tickets& tickets, std::chrono::steady_clock::time_point deadline,
                       std::array<bool, kMaxOutputs>* late) {
  for (;;) {
    // Taken before the lanes are checked: a write finishing after the check changes finished_, so
    // the futex wait below does not sleep on it.
    const uint32_t seen = finished_.load();
    bool all = true;
    for (std::size_t i = 0; i < tickets.count; ++i) {
      // The signed difference survives the wrap of the counters: done 1 against ticket 4294967295
      // gives 2, so it is covered.
      const bool done = covers(lanes_[i].done.load(), tickets.ticket[i]);
      if (late) (*late)[i] = !done;
      all = all && done;
    }
    if (all) return true;
    // Tested after the lanes, so even a deadline already past gets one true check.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    futexWait(finished_, seen, &deadline);
  }
}

void armStartStop() {
  SignalStop::start();
  SignalStop::arm([](int signal) {
    SignalStop::print(std::string(SignalStop::message(signal)) + "\n");
    // A fault with signal number 11 gives status 139.
    return SignalStop::isFault(signal) ? 128 + signal : 0;
  });
  SignalStop::install();
}

OutputStop::OutputStop(std::function<bool()> zero, std::string what, std::shared_ptr<KorvaCommon::KorvaLogManager> log)
    : zero_(std::move(zero)), what_(std::move(what)), log_(std::move(log)) {}

// The armed handler holds this object's address, so it must not outlive it.
OutputStop::~OutputStop() { SignalStop::shutdown(); }

void OutputStop::arm() {
  SignalStop::start();
  SignalStop::arm(
      [this](int signal) {
        SignalStop::print(std::string(SignalStop::message(signal)) + "\n");
        const bool fault = SignalStop::isFault(signal);
        const bool ok = stop(!fault);
        // Comes after the zeros are out; it ends the spin in runOutputProgram, whose exitStatus()
        // then gets the recorded result.
        if (!fault) rclcpp::shutdown(nullptr, "stop signal");
        return ok ? 0 : 1;
      },
      SignalStop::End::Program);
  SignalStop::install();
}

bool OutputStop::stop(bool may_log) {
  // Held for the whole stop, so a second caller waits here and then returns the same result.
  std::lock_guard<std::mutex> once(stop_mutex_);
  if (stopped_) return *stopped_;
  stopping_ = true;  // no write starts from here
  // A write stuck in the device must not hold the stop back for long: past the wait the zeros
  // go out beside it.
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!lock.try_lock() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool ok = false;
  try {
    // Runs with or without mutex_ held, so zero_ must not go through write(), which would lock the
    // same mutex again.
    ok = zero_();
  } catch (...) {
  }
  // A failure is recorded as well, so the zeros are not tried a second time.
  stopped_ = ok;
  if (!ok) {
    const std::string line = "Failed to stop the " + what_ + ": not every output was set to 0";
    SignalStop::print(line + "\n");
    if (may_log && log_) log_->ROSERROR(line);
  }
  return ok;
}

}  // namespace korva
