#ifndef RCLCPP__WAITABLE_HPP_
#define RCLCPP__WAITABLE_HPP_

#include <atomic>
#include <chrono>
#include <memory>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/executor_gate.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{

// Anything an executor runs: subscriptions, timers, and whatever else registers with a node
// (services, clients, guard conditions). The executor asks is_ready() and calls execute() on
// one of its threads; nothing of the user's runs on a DDS thread unless the user opted in.
class Waitable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Waitable)

  virtual ~Waitable() = default;

  // Whether execute() would find work now. Must be cheap and must not block.
  virtual bool is_ready() = 0;
  // Does one unit of work (one message, one timer call, one request) if there is any.
  virtual void execute() = 0;
  // When this becomes ready on its own (timers); max() when only outside events make it ready.
  virtual std::chrono::steady_clock::time_point next_deadline()
  {
    return std::chrono::steady_clock::time_point::max();
  }

  CallbackGroup::SharedPtr get_callback_group() const {return group_;}
  void set_callback_group(CallbackGroup::SharedPtr group) {group_ = std::move(group);}

  // Executor bookkeeping: set while one executor thread runs this waitable.
  std::atomic<bool> & in_use() {return in_use_;}

  // True for waitables that call ready_hook()->announce() whenever work arrives (and become
  // ready no other way); executors then queue them instead of asking is_ready() each round.
  virtual bool announces_ready() const {return false;}
  const std::shared_ptr<detail::ReadyHook> & ready_hook() const {return ready_hook_;}

private:
  std::shared_ptr<detail::ReadyHook> ready_hook_ = std::make_shared<detail::ReadyHook>();
  CallbackGroup::SharedPtr group_;
  std::atomic<bool> in_use_{false};
};

}  // namespace rclcpp

#endif  // RCLCPP__WAITABLE_HPP_
