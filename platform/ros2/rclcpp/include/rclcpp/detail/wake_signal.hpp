#ifndef RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
#define RCLCPP__DETAIL__WAKE_SIGNAL_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rclcpp
{
namespace detail
{

// What executors of one context sleep on. Anything that may make work ready (data arriving on
// a DDS thread, a timer created or reset, an entity added, shutdown) calls notify(). A waiter
// reads generation() before it looks for work and then waits for a newer generation, so a
// notification that lands in between is never lost.
//
// A futex on the generation word: notify() is one atomic increment, plus one wake system call
// only while someone sleeps. No mutex is taken on the DDS thread that delivers a sample.
class WakeSignal
{
public:
  void notify();

  uint64_t generation() const {return generation_.load();}

  // True if notified since `seen`, false on timeout.
  bool wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline);
  void wait(uint64_t seen);

private:
  // The futex word is the low 32 bits of the generation; a waiter compares the whole value.
  std::atomic<uint32_t> word_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
