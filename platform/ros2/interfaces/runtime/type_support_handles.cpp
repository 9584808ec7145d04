// What generated introspection code needs from the rosidl runtime where Debian does not build
// that runtime (its armhf archive has none): the identifier every handle carries, and the
// lookups that hand a handle back when its identifier is the one asked for.
#include <cstring>

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>
#include <rosidl_typesupport_introspection_cpp/identifier.hpp>

namespace rosidl_typesupport_introspection_cpp {
const char* typesupport_identifier = "rosidl_typesupport_introspection_cpp";
}

extern "C" {

const rosidl_message_type_support_t* get_message_typesupport_handle_function(
    const rosidl_message_type_support_t* handle, const char* identifier) {
  return std::strcmp(handle->typesupport_identifier, identifier) == 0 ? handle : nullptr;
}

const rosidl_service_type_support_t* get_service_typesupport_handle_function(
    const rosidl_service_type_support_t* handle, const char* identifier) {
  return std::strcmp(handle->typesupport_identifier, identifier) == 0 ? handle : nullptr;
}

}
