// Any interface type by name, from its introspection library, with a message buffer for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rosidl_typesupport_introspection_cpp/message_introspection.hpp>
#include <rosidl_typesupport_introspection_cpp/service_introspection.hpp>

namespace korva_ros2_tools
{

using rosidl_typesupport_introspection_cpp::MessageMember;
using rosidl_typesupport_introspection_cpp::MessageMembers;
using rosidl_typesupport_introspection_cpp::ServiceMembers;

// Library folder next to the running program: <exe dir>/../lib.
std::string default_library_dir();

// "pkg/msg/Type" or "pkg/Type". Throws std::runtime_error with a readable text when the
// package library or the type is missing.
const rosidl_message_type_support_t * load_message_type(
  const std::string & type, const std::string & library_dir = default_library_dir());
// "pkg/srv/Type" or "pkg/Type".
const rosidl_service_type_support_t * load_service_type(
  const std::string & type, const std::string & library_dir = default_library_dir());

const MessageMembers * members_of(const rosidl_message_type_support_t * ts);
const ServiceMembers * members_of(const rosidl_service_type_support_t * ts);

// "std_msgs::msg" + "String" -> "std_msgs/msg/String".
std::string type_name_of(const MessageMembers * members);

// An initialised instance of a type known only at run time.
class DynamicMessage
{
public:
  explicit DynamicMessage(const MessageMembers * members);
  ~DynamicMessage();
  DynamicMessage(const DynamicMessage &) = delete;
  DynamicMessage & operator=(const DynamicMessage &) = delete;

  void * data() {return storage_.get();}
  const void * data() const {return storage_.get();}
  const MessageMembers * members() const {return members_;}

private:
  const MessageMembers * members_;
  std::unique_ptr<unsigned char[]> storage_;
};

}  // namespace korva_ros2_tools
