// Messages as YAML, laid out the way `ros2 topic echo` prints them and read the way
// `ros2 topic pub` reads its argument.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <korva_ros2_tools/introspection.hpp>

namespace korva_ros2_tools
{

// Block YAML, one "key: value" per line, nested messages indented by two, sequences as "- "
// items; strings and sequences longer than truncate_length end in "..." (0: no limit).
// no_arr prints a summary ("<sequence type: double, length: 2>") instead of each array.
// flow_style prints it all on one line instead: "{data: 1.5, list: [1, 2]}".
// no_str prints "<string length: <5>>" instead of each string.
std::string message_to_yaml(
  const MessageMembers * members, const void * message, size_t truncate_length = 128,
  bool no_arr = false, bool flow_style = false, bool no_str = false);

// All fields, nested ones flattened, comma-separated, as Python's str() prints each value.
std::string message_to_csv(
  const MessageMembers * members, const void * message, size_t truncate_length = 128,
  bool no_arr = false, bool no_str = false);

// A field reached by names ("pose.position"): its member (nullptr for the message itself)
// and its address. Throws std::runtime_error naming the missing field.
struct FieldRef
{
  const MessageMember * member = nullptr;
  const void * data = nullptr;
};
FieldRef select_field(const MessageMembers * members, const void * message,
  const std::vector<std::string> & path);
// Python's str() of a field that is not a single nested message.
std::string field_to_python_str(const MessageMember & member, const void * field);

// The values given for float32 fields, by field address: a Python message keeps the float it
// was given, which the float32 field has rounded.
using GivenFloats = std::map<const void *, double>;

// builtin_interfaces/Time fields to be set to the time of each publication: a Header given as
// "auto" (its stamp) or a Time given as "now", as ros2 topic pub reads them.
struct NowStamp
{
  const MessageMembers * time;
  void * data;
};
using NowStamps = std::vector<NowStamp>;

// Fills fields named in the YAML mapping (others keep their defaults). Throws
// std::runtime_error on unknown fields, wrong value kinds or unparsable text, with ros2cli's
// text ("Failed to populate field: ..."). Records the values given for single float32 fields
// in *given, and with stamps, reads "auto" headers and "now" times into it.
void yaml_to_message(const MessageMembers * members, const std::string & yaml, void * message,
  GivenFloats * given = nullptr, NowStamps * stamps = nullptr);
// Whether the text is a YAML mapping (ros2 topic pub takes nothing else).
bool yaml_is_mapping(const std::string & yaml);
// Sets each to the current time.
void stamp_now(const NowStamps & stamps);

// Python's repr of the message, as ros2 topic pub and ros2 service call print it:
// "std_msgs.msg.String(data='hi')". With given (a message filled from YAML, as Python holds
// one), single float32 fields show the value given, or else their shortest float32 form (as
// the definition's default reads); without it (a message received), the float32 widened.
std::string message_to_repr(const MessageMembers * members, const void * message,
  const GivenFloats * given = nullptr);

}  // namespace korva_ros2_tools
