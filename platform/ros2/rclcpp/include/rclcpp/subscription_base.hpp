#ifndef RCLCPP__SUBSCRIPTION_BASE_HPP_
#define RCLCPP__SUBSCRIPTION_BASE_HPP_

#include <memory>
#include <string>

#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/waitable.hpp"
#include "rosidl_runtime_c/message_type_support_struct.h"

namespace eprosima::fastdds::dds
{
class DataReader;
}

namespace rclcpp
{
namespace detail
{
class GateSlot;
}  // namespace detail

class SubscriptionBase : public Waitable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(SubscriptionBase)

  // How the subscription's own message type is made and freed (new and delete of it).
  struct MessageAllocator
  {
    void * (*make)();
    void (*free)(void *);
  };
  struct MessageDeleter
  {
    void (*free)(void *);
    void operator()(void * message) const {free(message);}
  };
  using OwnedMessage = std::unique_ptr<void, MessageDeleter>;

  // topic_name is fully qualified and valid; logger_name is the node's, which warns of
  // publishers whose QoS cannot match.
  SubscriptionBase(
    Context::SharedPtr context, const std::string & topic_name,
    const rosidl_message_type_support_t * type_support, const QoS & qos,
    MessageAllocator allocator, const std::string & logger_name = "rclcpp");
  ~SubscriptionBase() override;

  const char * get_topic_name() const;
  size_t get_publisher_count() const;
  rclcpp::QoS get_actual_qos() const;

  bool is_ready() override;
  bool announces_ready() const override {return true;}

  // --- internal ---
  eprosima::fastdds::dds::DataReader * get_dds_reader() const;
  // SubscriptionOptions::deliver_on_middleware_thread: self is this subscription, slot its
  // node's link to the gate of the executor it is in.
  void deliver_on_middleware_thread(
    std::weak_ptr<Waitable> self, std::shared_ptr<detail::GateSlot> slot);

protected:
  // The next sample, oldest first; null if none was there (a malformed sample is dropped).
  OwnedMessage take_message();
  // A message the callback is done with: its buffers are reused for a later sample.
  void recycle(OwnedMessage message);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_BASE_HPP_
