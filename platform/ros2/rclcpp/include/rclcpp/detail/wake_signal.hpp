#ifndef RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
#define RCLCPP__DETAIL__WAKE_SIGNAL_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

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
//
// Each executor sleeps on a signal of its own that follows its context's: an event for the
// whole context (shutdown, a timer reset, an entity added) reaches every executor, while an
// arrival wakes only the executor of the entity it is for, not every executor of the context.
class WakeSignal
{
public:
  void notify();

  // follower must stay alive until removed; followers of followers are not notified.
  void add_follower(WakeSignal * follower);
  void remove_follower(WakeSignal * follower);

  uint64_t generation() const {return generation_.load();}

  // True if notified since `seen`, false on timeout.
  bool wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline);
  void wait(uint64_t seen);

private:
  // The futex word is the low 32 bits of the generation; a waiter compares the whole value.
  std::atomic<uint32_t> word_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<size_t> follower_count_{0};
  std::mutex followers_mutex_;
  std::vector<WakeSignal *> followers_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__WAKE_SIGNAL_HPP_
