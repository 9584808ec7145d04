#ifndef RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
#define RCLCPP__DETAIL__WAKE_SIGNAL_HPP_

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
class WakeSignal
{
public:
  void notify()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    cv_.notify_all();
  }

  uint64_t generation() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }

  // True if notified since `seen`, false on timeout.
  bool wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] {return generation_ != seen;});
  }

  void wait(uint64_t seen)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {return generation_ != seen;});
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
