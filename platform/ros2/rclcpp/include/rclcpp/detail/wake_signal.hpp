#ifndef RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
#define RCLCPP__DETAIL__WAKE_SIGNAL_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace rclcpp
{
namespace detail
{

// What executors of one context sleep on. Anything that may make work ready (data arriving on
// a DDS thread, a timer created or reset, an entity added, shutdown) calls notify(). A waiter
// reads generation() before it looks for work and then waits for a newer generation, so a
// notification that lands in between is never lost.
//
// notify() takes the lock only when someone is blocked, so a DDS thread delivering samples
// to a busy executor does not contend with it.
class WakeSignal
{
public:
  void notify()
  {
    generation_.fetch_add(1);
    if (blocked_.load() > 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
      }
      cv_.notify_all();
    }
  }

  uint64_t generation() const {return generation_.load();}

  // True if notified since `seen`, false on timeout.
  bool wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    blocked_.fetch_add(1);
    const bool woke = cv_.wait_until(lock, deadline, [&] {return generation_.load() != seen;});
    blocked_.fetch_sub(1);
    return woke;
  }

  void wait(uint64_t seen)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    blocked_.fetch_add(1);
    cv_.wait(lock, [&] {return generation_.load() != seen;});
    blocked_.fetch_sub(1);
  }

private:
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> blocked_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
