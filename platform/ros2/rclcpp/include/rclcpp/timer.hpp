/*
 * Calls a user callback at a fixed period as one of the waitables an executor runs. TimerBase
 * keeps the schedule and the cancel state, and GenericTimer adds the stored callback behind the
 * virtual execute_callback(). The executor learns from next_deadline() how long it may sleep, then
 * asks is_ready() and calls execute().
 */
#ifndef RCLCPP__TIMER_HPP_
#define RCLCPP__TIMER_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rclcpp/macros.hpp"
#include "rclcpp/waitable.hpp"

namespace rclcpp
{
namespace detail
{
class WakeSignal;
}

// A periodic timer on the steady clock. A late call does not bring a burst of catch-up calls:
// missed periods are skipped.
class TimerBase : public Waitable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(TimerBase)

  TimerBase(std::chrono::nanoseconds period, std::shared_ptr<detail::WakeSignal> wake);
  ~TimerBase() override;

  void cancel();
  bool is_canceled() const;
  // Restarts the period from now (and un-cancels).
  void reset();
  std::chrono::nanoseconds time_until_trigger();
  std::chrono::nanoseconds get_period() const {return period_;}

  // Timers keep the default announces_ready() of false, since they become ready by time passing
  // and not by an outside event; the executor has to ask.
  bool is_ready() override;
  void execute() override;
  std::chrono::steady_clock::time_point next_deadline() override;

  virtual void execute_callback() = 0;
  virtual bool is_steady() const {return true;}

private:
  // Const, so reset() can restart the period but not change its length; another period needs
  // another timer.
  const std::chrono::nanoseconds period_;
  std::shared_ptr<detail::WakeSignal> wake_;
  // Mutable so that a const method such as is_canceled() can lock it.
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point next_call_;
  bool canceled_ = false;
};

using VoidCallbackType = std::function<void ()>;
using TimerCallbackType = std::function<void (TimerBase &)>;

template<typename FunctorT>
class GenericTimer : public TimerBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericTimer)

  GenericTimer(
    std::chrono::nanoseconds period, FunctorT && callback,
    std::shared_ptr<detail::WakeSignal> wake)
  : TimerBase(period, std::move(wake)), callback_(std::forward<FunctorT>(callback)) {}

  // The form without arguments is tried first; otherwise the callback receives this timer, which
  // lets it cancel or reset itself from inside the call.
  void execute_callback() override
  {
    if constexpr (std::is_invocable_v<FunctorT &>) {
      callback_();
    } else {
      static_assert(
        std::is_invocable_v<FunctorT &, TimerBase &>,
        "timer callback must take no argument or a TimerBase &");
      callback_(*this);
    }
  }

private:
  FunctorT callback_;
};

// Merely another name for GenericTimer, so both spellings denote the same type.
template<typename FunctorT>
using WallTimer = GenericTimer<FunctorT>;

}  // namespace rclcpp

#endif  // RCLCPP__TIMER_HPP_
