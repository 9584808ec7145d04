#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp"

namespace rclcpp
{

// Calls back with SharedPtr, ConstSharedPtr, const reference or UniquePtr, whichever the
// callback takes. Runs on the executor's thread.
template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Subscription)

  using ROSMessageType = MessageT;

  template<typename CallbackT>
  Subscription(
    Context::SharedPtr context, const std::string & topic_name, const QoS & qos,
    CallbackT && callback, const SubscriptionOptionsWithAllocator<AllocatorT> & options = {})
  : SubscriptionBase(
      std::move(context), topic_name,
      rosidl_typesupport_introspection_cpp::get_message_type_support_handle<MessageT>(), qos)
  {
    using C = std::decay_t<CallbackT>;
    if constexpr (std::is_invocable_v<C &, std::shared_ptr<MessageT>>) {
      shared_callback_ = std::forward<CallbackT>(callback);
    } else if constexpr (std::is_invocable_v<C &, std::unique_ptr<MessageT>>) {
      unique_callback_ = std::forward<CallbackT>(callback);
    } else {
      static_assert(
        std::is_invocable_v<C &, const MessageT &>,
        "subscription callback must take the message as const reference, shared_ptr "
        "or unique_ptr");
      ref_callback_ = std::forward<CallbackT>(callback);
    }
    (void)options;
  }

  void execute() override
  {
    if (shared_callback_) {
      auto msg = std::make_shared<MessageT>();
      if (take(msg.get())) {
        shared_callback_(std::move(msg));
      }
    } else if (unique_callback_) {
      auto msg = std::make_unique<MessageT>();
      if (take(msg.get())) {
        unique_callback_(std::move(msg));
      }
    } else {
      // Reused so large messages (images) keep their buffers between samples.
      if (!cached_) {
        cached_ = std::make_unique<MessageT>();
      }
      if (take(cached_.get())) {
        ref_callback_(*cached_);
      }
    }
  }

private:
  std::function<void (std::shared_ptr<MessageT>)> shared_callback_;
  std::function<void (std::unique_ptr<MessageT>)> unique_callback_;
  std::function<void (const MessageT &)> ref_callback_;
  std::unique_ptr<MessageT> cached_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
