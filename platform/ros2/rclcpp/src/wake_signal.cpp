/*
 * Lets threads sleep on a futex until a generation counter moves on or a deadline passes. A waiter
 * passes in the generation it last saw, so a notify that came before the wait ends it at once.
 * notify() bumps the counters, wakes sleepers if there are some, then passes the call on to
 * follower signals.
 */
#include "rclcpp/detail/wake_signal.hpp"

#include "rclcpp/detail/handoff_probe.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace rclcpp
{
namespace detail
{

namespace
{

long futex(std::atomic<uint32_t> & word, int op, uint32_t value, const timespec * timeout)
{
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), op, value, timeout, nullptr, 0);
}

}  // namespace

#ifdef KORVA_HANDOFF_PROBE
namespace probe
{
namespace
{
std::array<std::atomic<int64_t>, kStages> stamps{};
}  // namespace

void mark(Stage stage)
{
  stamps[stage].store(
    std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count(), std::memory_order_relaxed);
}

Marks marks()
{
  Marks out{};
  for (int k = 0; k < kStages; ++k) {
    out[k] = stamps[k].load(std::memory_order_relaxed);
  }
  return out;
}
}  // namespace probe
#endif

void WakeSignal::notify()
{
  generation_.fetch_add(1);
  // The word must change after the generation: in the other order a waiter could pair the new word
  // with the old generation and sleep through this notify.
  word_.fetch_add(1);
  // A waiter counts itself before it reads the generation, so one not yet counted here sees the
  // new value and does not sleep.
  if (sleepers_.load() > 0) {
    futex(word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }
  KORVA_PROBE_MARK(kNotified);
  if (follower_count_.load() > 0) {
    // Held during the calls, so once remove_follower() returns this signal no longer touches that
    // follower. A chain of followers must not lead back here.
    std::lock_guard<std::mutex> lock(followers_mutex_);
    for (auto * f : followers_) {
      f->notify();
    }
  }
}

void WakeSignal::add_follower(WakeSignal * follower)
{
  std::lock_guard<std::mutex> lock(followers_mutex_);
  followers_.push_back(follower);
  follower_count_.store(followers_.size());
}

void WakeSignal::remove_follower(WakeSignal * follower)
{
  std::lock_guard<std::mutex> lock(followers_mutex_);
  followers_.erase(std::remove(followers_.begin(), followers_.end(), follower), followers_.end());
  follower_count_.store(followers_.size());
}

bool WakeSignal::wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline)
{
  sleepers_.fetch_add(1);
  bool woke = false;
  while (true) {
    // Read the word before checking: a notify after the check changes it, and the futex
    // then returns at once instead of sleeping through that notify.
    const uint32_t word = word_.load();
    if (generation_.load() != seen) {
      woke = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    timespec rel{};
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      // The futex takes a relative time: 2.5 s left becomes tv_sec 2 and tv_nsec 500000000.
      rel.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      rel.tv_nsec = static_cast<long>(left.count() % 1000000000);  // NOLINT(runtime/int)
    }
    // The result is ignored, because a changed word, a signal, a timeout and a wake all lead back
    // to the checks above.
    futex(
      word_, FUTEX_WAIT_PRIVATE, word,
      deadline == std::chrono::steady_clock::time_point::max() ? nullptr : &rel);
    KORVA_PROBE_MARK(kWoken);
  }
  sleepers_.fetch_sub(1);
  return woke;
}

void WakeSignal::wait(uint64_t seen)
{
  wait_until(seen, std::chrono::steady_clock::time_point::max());
}

}  // namespace detail
}  // namespace rclcpp
