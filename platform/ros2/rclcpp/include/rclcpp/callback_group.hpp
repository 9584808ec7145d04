#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include <atomic>

#include "rclcpp/macros.hpp"

namespace rclcpp
{

enum class CallbackGroupType
{
  MutuallyExclusive,
  Reentrant
};

// Callbacks of a mutually exclusive group never run at the same time, even in a
// multi-threaded executor; those of a reentrant group may.
class CallbackGroup
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)

  explicit CallbackGroup(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true)
  : type_(group_type), automatically_add_(automatically_add_to_executor_with_node) {}

  CallbackGroupType type() const {return type_;}
  bool automatically_add_to_executor_with_node() const {return automatically_add_;}

  // Not in ROS 2's rclcpp; off by default. Subscriptions and services created in this group
  // after it is set run their callbacks on the thread that delivered their data while their
  // executor sleeps, as SubscriptionOptions::deliver_on_middleware_thread describes (with its
  // trade-off). A spin_once or spin_until_future_complete waiting on the executor returns after
  // such a callback as after one it ran itself. Clients keep to the executor: a reply has to
  // reach the thread that waits for it anyway, so taking it on the DDS thread saves no wake,
  // and a reply delivered inside the sending call would meet the client's own lock.
  void set_deliver_on_middleware_thread(bool on) {direct_.store(on);}
  bool deliver_on_middleware_thread() const {return direct_.load();}

  // Executor bookkeeping: whether a mutually exclusive group is running a callback.
  std::atomic<bool> & busy() {return busy_;}

private:
  CallbackGroupType type_;
  bool automatically_add_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> direct_{false};
};

namespace callback_group
{
using CallbackGroupType = rclcpp::CallbackGroupType;
using CallbackGroup = rclcpp::CallbackGroup;
}  // namespace callback_group

}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
