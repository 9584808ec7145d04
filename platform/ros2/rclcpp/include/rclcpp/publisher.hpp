/*
 * Adds the message type to PublisherBase: MessageT selects the introspection type support that the
 * base receives at construction, and both publish calls pass do_publish an untyped pointer. The
 * pointer fits that type support because both come from the same MessageT.
 */
#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <memory>
#include <string>

#include "rclcpp/macros.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp"

namespace rclcpp
{

template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Publisher)

  using ROSMessageType = MessageT;

  Publisher(
    Context::SharedPtr context, const std::string & topic_name, const QoS & qos,
    const PublisherOptionsWithAllocator<AllocatorT> & options = {},
    const std::string & logger_name = "rclcpp")
  : PublisherBase(
      std::move(context), topic_name,
      rosidl_typesupport_introspection_cpp::get_message_type_support_handle<MessageT>(), qos,
      logger_name),
    options_(options) {}

  void publish(const MessageT & msg) {do_publish(&msg);}
  // do_publish only borrows the message; msg still owns it and frees it once the call is over.
  void publish(std::unique_ptr<MessageT> msg) {do_publish(msg.get());}

private:
  PublisherOptionsWithAllocator<AllocatorT> options_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
