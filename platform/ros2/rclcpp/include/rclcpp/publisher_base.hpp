#ifndef RCLCPP__PUBLISHER_BASE_HPP_
#define RCLCPP__PUBLISHER_BASE_HPP_

#include <chrono>
#include <memory>
#include <string>

#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_runtime_c/message_type_support_struct.h"

namespace eprosima::fastdds::dds
{
class DataWriter;
}

namespace rclcpp
{

class PublisherBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(PublisherBase)

  // topic_name is fully qualified and valid; logger_name is the node's, which warns of
  // subscriptions whose QoS cannot match.
  PublisherBase(
    Context::SharedPtr context, const std::string & topic_name,
    const rosidl_message_type_support_t * type_support, const QoS & qos,
    const std::string & logger_name = "rclcpp");
  virtual ~PublisherBase();
  PublisherBase(const PublisherBase &) = delete;
  PublisherBase & operator=(const PublisherBase &) = delete;

  const char * get_topic_name() const;
  size_t get_subscription_count() const;
  rclcpp::QoS get_actual_qos() const;

  // True once every matched reader has acknowledged every message published so far (at once
  // for a best-effort publisher); false on timeout. A negative timeout waits forever.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_all_acked(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1)) const
  {
    return wait_for_all_acked_nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  // --- internal ---
  eprosima::fastdds::dds::DataWriter * get_dds_writer() const;

protected:
  // Sends one message of this publisher's type. Thread-safe. Does nothing once the context is
  // shut down; throws rclcpp::exceptions::RCLError when the middleware refuses the sample.
  void do_publish(const void * ros_message);

  bool wait_for_all_acked_nanoseconds(std::chrono::nanoseconds timeout) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_BASE_HPP_
