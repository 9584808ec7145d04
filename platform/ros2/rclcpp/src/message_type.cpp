#include "rclcpp/detail/message_type.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include <fastdds/rtps/common/SerializedPayload.h>
#include <korva_cdr/cdr.hpp>

#include "rosidl_typesupport_introspection_cpp/identifier.hpp"

namespace rclcpp
{
namespace detail
{

const MessageMembers * message_members(const rosidl_message_type_support_t * type_support)
{
  if (!type_support || !type_support->typesupport_identifier ||
    std::strcmp(
      type_support->typesupport_identifier,
      rosidl_typesupport_introspection_cpp::typesupport_identifier) != 0)
  {
    throw std::runtime_error("message type support is not introspection C++ type support");
  }
  return static_cast<const MessageMembers *>(type_support->data);
}

std::string dds_type_name(const MessageMembers * members)
{
  return std::string(members->message_namespace_) + "::dds_::" + members->message_name_ + "_";
}

MessageType::MessageType(const MessageMembers * members)
: members_(members)
{
  setName(dds_type_name(members).c_str());
  // Payload pools start small and grow to the largest sample seen.
  m_typeSize = 256;
  m_isGetKeyDefined = false;
  auto_fill_type_object(false);
  auto_fill_type_information(false);
}

bool MessageType::serialize(void * data, eprosima::fastrtps::rtps::SerializedPayload_t * payload)
{
  size_t n = korva_cdr::serialize(members_, data, payload->data, payload->max_size);
  if (n == 0) {
    const size_t need = korva_cdr::serialized_size(members_, data);
    if (need > UINT32_MAX) {
      return false;
    }
    payload->reserve(static_cast<uint32_t>(need));
    n = korva_cdr::serialize(members_, data, payload->data, payload->max_size);
    if (n == 0) {
      return false;
    }
  }
  payload->length = static_cast<uint32_t>(n);
  payload->encapsulation = CDR_LE;
  return true;
}

bool MessageType::deserialize(
  eprosima::fastrtps::rtps::SerializedPayload_t * payload, void * data)
{
  return korva_cdr::deserialize(members_, payload->data, payload->length, data);
}

std::function<uint32_t()> MessageType::getSerializedSizeProvider(void * data)
{
  const MessageMembers * members = members_;
  return [members, data]() {
           return static_cast<uint32_t>(korva_cdr::serialized_size(members, data));
         };
}

void * MessageType::createData()
{
  void * p = ::operator new(members_->size_of_);
  members_->init_function(p, rosidl_runtime_cpp::MessageInitialization::ALL);
  return p;
}

void MessageType::deleteData(void * data)
{
  members_->fini_function(data);
  ::operator delete(data);
}

bool MessageType::getKey(void *, eprosima::fastrtps::rtps::InstanceHandle_t *, bool)
{
  return false;
}

}  // namespace detail
}  // namespace rclcpp
