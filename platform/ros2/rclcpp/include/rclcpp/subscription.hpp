/*
 * Delivers messages of one type to a user callback. The constructor gives the base class functions
 * to create and free a MessageT and stores the callback in one of three slots according to what it
 * accepts. When run, execute() takes one sample from the base and hands it over in that form,
 * either giving the message away or lending it and then recycling it.
 */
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
    CallbackT && callback, const SubscriptionOptionsWithAllocator<AllocatorT> & options = {},
    const std::string & logger_name = "rclcpp")
  : SubscriptionBase(
      std::move(context), topic_name,
      rosidl_typesupport_introspection_cpp::get_message_type_support_handle<MessageT>(), qos,
      MessageAllocator{&make_message, &free_message}, logger_name)
  {
    using C = std::decay_t<CallbackT>;
    // The order matters: a callback that takes a shared_ptr can also be called with a unique_ptr,
    // which converts, but not the other way round. Testing shared_ptr first therefore sorts both
    // kinds correctly.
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
    // Null means there was no sample to take, or that a malformed one was dropped, so there is
    // nothing to call back with.
    OwnedMessage taken = take_message();
    if (!taken) {
      return;
    }
    if (shared_callback_) {
      // release() gives up ownership without freeing; the new smart pointer then frees with plain
      // delete, which matches the new in make_message().
      shared_callback_(std::shared_ptr<MessageT>(static_cast<MessageT *>(taken.release())));
    } else if (unique_callback_) {
      unique_callback_(std::unique_ptr<MessageT>(static_cast<MessageT *>(taken.release())));
    } else {
      ref_callback_(*static_cast<const MessageT *>(taken.get()));
      // Large messages (images) keep their buffers for the next sample.
      recycle(std::move(taken));
    }
  }

private:
  // Must stay paired with free_message(): the base class sees only void * and relies on these two
  // to use the right type.
  static void * make_message() {return new MessageT();}
  static void free_message(void * message) {delete static_cast<MessageT *>(message);}

  std::function<void (std::shared_ptr<MessageT>)> shared_callback_;
  std::function<void (std::unique_ptr<MessageT>)> unique_callback_;
  std::function<void (const MessageT &)> ref_callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
