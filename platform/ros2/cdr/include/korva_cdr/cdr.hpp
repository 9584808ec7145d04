// Classic CDR (written little endian, read in either order) for any rosidl-generated C++ type, driven by its introspection
// type support: the bytes rmw_fastrtps puts on the wire, encapsulation header included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <rosidl_typesupport_introspection_cpp/message_introspection.hpp>

namespace korva_cdr {

using rosidl_typesupport_introspection_cpp::MessageMembers;

// Bytes including the 4-byte encapsulation header (CDR_LE, options 0).
size_t serialized_size(const MessageMembers* members, const void* msg);

// Writes header + body into buf; returns bytes written, 0 if cap is too small.
size_t serialize(const MessageMembers* members, const void* msg, uint8_t* buf, size_t cap);
void serialize(const MessageMembers* members, const void* msg, std::vector<uint8_t>& out);

// Reads CDR_LE and CDR_BE alike. Fills an already-constructed msg. Never reads past size; false on truncated or lying
// input (msg left valid but unspecified) and counts the failure.
bool deserialize(const MessageMembers* members, const uint8_t* data, size_t size, void* msg);

uint64_t deserialize_error_count();

}  // namespace korva_cdr
