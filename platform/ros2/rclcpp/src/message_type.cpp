#include "rclcpp/detail/message_type.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include <fastdds/rtps/common/SerializedPayload.h>
#include <korva_cdr/cdr.hpp>

#include "rosidl_typesupport_introspection_cpp/identifier.hpp"

#if defined(__SANITIZE_THREAD__)
#define KORVA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVA_TSAN 1
#endif
#endif
#ifdef KORVA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace rclcpp
{
namespace detail
{

namespace
{

// A payload block goes from the reader that decoded it back to a writer through the pool's
// reference count, an atomic inside Fast DDS that ThreadSanitizer does not see: the hand-off
// is told to it here, on the block's address, so the next encode into the block is ordered
// after the last decode from it.
void payload_decoded(const void * block)
{
#ifdef KORVA_TSAN
  __tsan_release(const_cast<void *>(block));
#else
  (void)block;
#endif
}

void payload_to_encode(const void * block)
{
#ifdef KORVA_TSAN
  __tsan_acquire(const_cast<void *>(block));
#else
  (void)block;
#endif
}

}  // namespace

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
  payload_to_encode(payload->data);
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
  const bool ok = korva_cdr::deserialize(members_, payload->data, payload->length, data);
  payload_decoded(payload->data);
  return ok;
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
