/*
 * Keeps a timer's next due time on the steady clock and decides under one mutex whether it may
 * run. A caller asks for the deadline or readiness, then calls execute(), which checks again,
 * moves the deadline on and runs the callback. Cancelling only sets a flag; reset() clears it and
 * starts a full period from now.
 */
#include "rclcpp/timer.hpp"

#include "rclcpp/detail/wake_signal.hpp"

namespace rclcpp
{

using steady = std::chrono::steady_clock;

TimerBase::TimerBase(std::chrono::nanoseconds period, std::shared_ptr<detail::WakeSignal> wake)
: period_(period), wake_(std::move(wake)), next_call_(steady::now() + period) {}

TimerBase::~TimerBase() = default;

void TimerBase::cancel()
{
  std::lock_guard<std::mutex> lock(mutex_);
  canceled_ = true;
}

bool TimerBase::is_canceled() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

void TimerBase::reset()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    canceled_ = false;
    next_call_ = steady::now() + period_;
  }
  if (wake_) {
    wake_->notify();  // the executor's sleep may now be too long
  }
}

std::chrono::nanoseconds TimerBase::time_until_trigger()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(next_call_ - steady::now());
}

bool TimerBase::is_ready()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return !canceled_ && steady::now() >= next_call_;
}

steady::time_point TimerBase::next_deadline()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_ ? steady::time_point::max() : next_call_;
}

void TimerBase::execute()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = steady::now();
    if (canceled_ || now < next_call_) {
      return;
    }
    next_call_ += period_;
    if (next_call_ <= now) {
      // Behind by whole periods: skip them, keep the phase.
      if (period_.count() == 0) {
        next_call_ = now;
      } else {
        const auto behind = now - next_call_;
        // With a 10 ms period, due at 100 and now at 135, next_call_ is already 110 and behind is
        // 25, so 25 / 10 + 1 = 3 periods are added, giving 140.
        next_call_ += (behind / period_ + 1) * period_;
      }
    }
  }
  // Runs unlocked, so the callback can call cancel() or reset() on this timer without deadlock.
  execute_callback();
}

}  // namespace rclcpp
