#ifndef RCLCPP__DETAIL__MESSAGE_TYPE_HPP_
#define RCLCPP__DETAIL__MESSAGE_TYPE_HPP_

#include <functional>
#include <string>

#include <fastdds/dds/topic/TopicDataType.hpp>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_typesupport_introspection_cpp/message_introspection.hpp"

namespace rclcpp
{
namespace detail
{

using rosidl_typesupport_introspection_cpp::MessageMembers;

// The introspection members behind a type support handle; throws if the handle is not
// introspection C++ type support.
const MessageMembers * message_members(const rosidl_message_type_support_t * type_support);

// "pkg::msg::dds_::Type_" (or srv), the DDS type name rmw_fastrtps uses.
std::string dds_type_name(const MessageMembers * members);

// One Fast DDS type for any generated ROS message: classic CDR through the introspection
// members. Samples are the ROS C++ message objects themselves.
class MessageType : public eprosima::fastdds::dds::TopicDataType
{
public:
  explicit MessageType(const MessageMembers * members);

  bool serialize(void * data, eprosima::fastrtps::rtps::SerializedPayload_t * payload) override;
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t * payload, void * data) override;
  std::function<uint32_t()> getSerializedSizeProvider(void * data) override;
  void * createData() override;
  void deleteData(void * data) override;
  bool getKey(
    void * data, eprosima::fastrtps::rtps::InstanceHandle_t * handle,
    bool force_md5 = false) override;

  const MessageMembers * members() const {return members_;}

private:
  const MessageMembers * members_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__MESSAGE_TYPE_HPP_
