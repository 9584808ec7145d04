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

  // topic_name is fully qualified and valid.
  SubscriptionBase(
    Context::SharedPtr context, const std::string & topic_name,
    const rosidl_message_type_support_t * type_support, const QoS & qos);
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
  // Takes the next sample into a message of this subscription's type; false if none was
  // there or it could not be read (a bad sample is dropped and counted).
  bool take(void * ros_message);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_BASE_HPP_
