#ifndef RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
#define RCLCPP__SUBSCRIPTION_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp
{

template<typename Allocator = std::allocator<void>>
struct SubscriptionOptionsWithAllocator
{
  // The group the subscription's callback runs in; the node's default group when null.
  rclcpp::CallbackGroup::SharedPtr callback_group = nullptr;
  bool ignore_local_publications = false;
  std::shared_ptr<Allocator> allocator = nullptr;
  // Not in ROS 2's rclcpp; off by default. While the executor that owns this subscription
  // sleeps with nothing to do, a sample's callback runs directly on the thread that delivered
  // it (a DDS receive thread; for a publisher in the same process, the publishing thread),
  // saving the wake-up of the executor thread (tens of microseconds on a small
  // board). The executor's promises hold: no callback runs beside another of the same
  // executor, and none runs while the executor is not spinning. The trade-off: while the
  // callback runs, that DDS thread receives nothing else, so use it only for short callbacks;
  // thread-local state and thread priority are the DDS thread's, and an exception thrown by
  // the callback is logged there instead of leaving spin().
  bool deliver_on_middleware_thread = false;
};

using SubscriptionOptions = SubscriptionOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_OPTIONS_HPP_
