/*
 * Converts ROS 2 messages between their C++ memory layout and text, guided by introspection tables
 * that give each field's type, offset and array functions. Writing recurses from message to field
 * to item and yields block or flow YAML, comma-joined values or a Python-style repr; reading walks
 * a parsed YAML mapping and stores into the same offsets. Reading can also record the floats as
 * given and the places that want the current time, both by address. message_to_repr and stamp_now
 * use those addresses later, so the message must stay where it is between the calls.
 */
#include <korva_ros2_tools/yaml_message.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include <rosidl_typesupport_introspection_cpp/field_types.hpp>
#include <yaml-cpp/yaml.h>

#include "format.hpp"
#include "pyyaml.hpp"

namespace korva_ros2_tools
{

namespace its = rosidl_typesupport_introspection_cpp;
using its::MessageMember;

namespace
{

// For a message-typed member, the type support handle's data points at the nested type's own
// table, which is what lets every walk here recurse. Call it only when type_id_ is
// ROS_TYPE_MESSAGE.
const MessageMembers * nested(const MessageMember & m)
{
  return static_cast<const MessageMembers *>(m.members_->data);
}

// For a bounded sequence array_size_ is the bound and not the current length, so the size function
// goes first; array_size_ is the answer only where there is no such function.
size_t array_size(const MessageMember & m, const void * field)
{
  return m.size_function ? m.size_function(field) : m.array_size_;
}

// The member C++ gives a message without fields; Python's message has none.
bool placeholder(const MessageMember & m)
{
  return std::strcmp(m.name_, "structure_needs_at_least_one_member") == 0;
}

// Both tests matter: the placeholder has to be the sole member for the message to count as empty.
bool no_fields(const MessageMembers * mm)
{
  return mm->member_count_ == 1 && placeholder(mm->members_[0]);
}

// One primitive at p, as ros2 topic echo prints it.
std::string primitive_to_yaml(uint8_t type, const void * p)
{
  // p must point at a value of exactly the C++ type named by the type id, because each case reads
  // through a cast. The 8-bit types go through std::to_string, so they come out as numbers and not
  // as characters. Strings and messages have no case here; callers handle them first.
  switch (type) {
    case its::ROS_TYPE_FLOAT: return yaml_float(*static_cast<const float *>(p));
    case its::ROS_TYPE_DOUBLE: return yaml_float(*static_cast<const double *>(p));
    case its::ROS_TYPE_LONG_DOUBLE:
      return yaml_float(static_cast<double>(*static_cast<const long double *>(p)));
    case its::ROS_TYPE_BOOLEAN: return *static_cast<const bool *>(p) ? "true" : "false";
    case its::ROS_TYPE_CHAR: case its::ROS_TYPE_OCTET: case its::ROS_TYPE_UINT8:
      return std::to_string(*static_cast<const uint8_t *>(p));
    case its::ROS_TYPE_INT8: return std::to_string(*static_cast<const int8_t *>(p));
    case its::ROS_TYPE_UINT16: return std::to_string(*static_cast<const uint16_t *>(p));
    case its::ROS_TYPE_INT16: return std::to_string(*static_cast<const int16_t *>(p));
    case its::ROS_TYPE_UINT32: return std::to_string(*static_cast<const uint32_t *>(p));
    case its::ROS_TYPE_INT32: return std::to_string(*static_cast<const int32_t *>(p));
    case its::ROS_TYPE_UINT64: return std::to_string(*static_cast<const uint64_t *>(p));
    case its::ROS_TYPE_INT64: return std::to_string(*static_cast<const int64_t *>(p));
    case its::ROS_TYPE_WCHAR: return std::to_string(*static_cast<const char16_t *>(p));
  }
  return "null";
}

// Python cuts the decoded text, so a limit counts characters, not UTF-8 bytes, and never
// splits one.
std::string truncated(const std::string & s, size_t limit)
{
  // A limit of 0 means no limit.
  if (!limit) {
    return s;
  }
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so the mask picks out bytes that start a
    // character, and the short circuit keeps continuation bytes from being counted. With limit 3,
    // "abcd" reaches 'd' when chars is 3 and gives "abc...", while "abc" ends first and is
    // returned whole.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && chars++ == limit) {
      return s.substr(0, i) + "...";
    }
  }
  return s;
}

// A byte is a one-character string in Python's message, and PyYAML prints that character.
std::string byte_scalar(uint8_t b)
{
  // Control characters, from both the ASCII and the Latin-1 range, can't appear plainly in YAML,
  // so they need a double-quoted escape: a short one where the map has it, otherwise hex. Byte 1
  // becomes "\x01" and 0x0a becomes "\n", quotes included.
  if (b < 0x20 || (b >= 0x7f && b < 0xa0)) {
    static const std::map<uint8_t, const char *> escapes = {
      {0x00, "\\0"}, {0x07, "\\a"}, {0x08, "\\b"}, {0x09, "\\t"}, {0x0a, "\\n"},
      {0x0b, "\\v"}, {0x0c, "\\f"}, {0x0d, "\\r"}, {0x1b, "\\e"}, {0x85, "\\N"}};
    auto it = escapes.find(b);
    if (it != escapes.end()) {
      return std::string("\"") + it->second + "\"";
    }
    char buf[16];
    std::snprintf(buf, sizeof(buf), "\"\\x%02X\"", b);
    return buf;
  }
  if (b >= 0xa0) {  // Latin-1 code point, written as UTF-8
    // Code points 0xa0 to 0xff take two UTF-8 bytes: the top two bits go in the lead byte and the
    // low six in the continuation byte. 0xe9 gives 0xc3 0xa9.
    return std::string{static_cast<char>(0xc0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3f))};
  }
  // Printable ASCII still goes through yaml_string, since a lone character such as a digit or a
  // dash may need quotes to read back as a string.
  return yaml_string(std::string(1, static_cast<char>(b)));
}

// rosidl's type names: "double", "octet", "string", "std_msgs/msg/Header".
std::string idl_type_name(const MessageMember & m)
{
  switch (m.type_id_) {
    case its::ROS_TYPE_FLOAT: return "float";
    case its::ROS_TYPE_DOUBLE: return "double";
    case its::ROS_TYPE_LONG_DOUBLE: return "long double";
    case its::ROS_TYPE_CHAR: return "char";
    case its::ROS_TYPE_WCHAR: return "wchar";
    case its::ROS_TYPE_BOOLEAN: return "boolean";
    case its::ROS_TYPE_OCTET: return "octet";
    case its::ROS_TYPE_UINT8: return "uint8";
    case its::ROS_TYPE_INT8: return "int8";
    case its::ROS_TYPE_UINT16: return "uint16";
    case its::ROS_TYPE_INT16: return "int16";
    case its::ROS_TYPE_UINT32: return "uint32";
    case its::ROS_TYPE_INT32: return "int32";
    case its::ROS_TYPE_UINT64: return "uint64";
    case its::ROS_TYPE_INT64: return "int64";
    case its::ROS_TYPE_STRING: return "string";
    case its::ROS_TYPE_WSTRING: return "wstring";
    case its::ROS_TYPE_MESSAGE: return type_name_of(nested(m));
  }
  return "unknown";
}

// What --no-arr prints instead of an array's items.
std::string array_summary(const MessageMember & m, const void * field)
{
  const std::string type = idl_type_name(m);
  // Without a resize function the array has a fixed size, so its declared size says everything.
  // Nine doubles give "<array type: double[9]>"; a sequence of two bounded at five gives
  // "<sequence type: double[5], length: 2>"; an unbounded one leaves the brackets out.
  if (!m.resize_function) {
    return "<array type: " + type + "[" + std::to_string(m.array_size_) + "]>";
  }
  const std::string length = std::to_string(array_size(m, field));
  if (m.is_upper_bound_) {
    return "<sequence type: " + type + "[" + std::to_string(m.array_size_) + "], length: " +
           length + ">";
  }
  return "<sequence type: " + type + ", length: " + length + ">";
}

// Output options handed unchanged down each recursion, so nested messages print under the same
// rules as the top one.
struct Style
{
  // One limit with two uses: characters in a string and items in an array. 0 turns both off.
  size_t truncate;
  bool no_arr;
  // Takes precedence over truncate for strings, because string_value then never reaches the cut.
  bool no_str = false;
};

// A string value as rosidl_runtime_py converts it: cut at the length, or only its length
// (in characters, as Python counts them) with no_str.
std::string string_value(const std::string & s, const Style & style)
{
  if (!style.no_str) {
    return truncated(s, style.truncate);
  }
  // Counts the bytes that start a character, as truncated does, so a two-byte letter adds 1.
  // "base" gives "<string length: <4>>".
  size_t chars = 0;
  for (unsigned char c : s) {
    chars += (c & 0xc0) != 0x80;
  }
  return "<string length: <" + std::to_string(chars) + ">>";
}

// Declared ahead because emit and emit_field call each other for nested messages.
void emit(const MessageMembers * mm, const void * msg, size_t indent, const Style & style,
  std::string & out);

// A list item whose body was emitted at indent + 2: its first line gets the "- " marker.
void emit_item(const std::string & body, size_t indent, std::string & out)
{
  // The body's first line starts with indent + 2 spaces, which are swapped for the indent and "-
  // ", two characters wide, so later lines stay aligned under the first key. At indent 0, "  key:
  // temp" becomes "- key: temp". The body must be at least indent + 2 long or substr throws;
  // emit's "{}" line keeps this true for an item without fields.
  out += std::string(indent, ' ') + "- " + body.substr(indent + 2);
}

// Appends complete lines, each ending in a newline. A scalar stays on the key's line, while a
// nested message or a non-empty array starts on the next one.
void emit_field(const MessageMember & m, const void * field, size_t indent, const Style & style,
  std::string & out)
{
  const size_t truncate = style.truncate;
  const std::string pad(indent, ' ');
  const std::string key = pad + m.name_ + ":";
  if (!m.is_array_) {
    // Tested before the general message case, since emit would put the braces on a line of their
    // own below the key.
    if (m.type_id_ == its::ROS_TYPE_MESSAGE && no_fields(nested(m))) {
      out += key + " {}\n";
    } else if (m.type_id_ == its::ROS_TYPE_MESSAGE) {
      out += key + "\n";
      emit(nested(m), field, indent + 2, style, out);
    } else if (m.type_id_ == its::ROS_TYPE_STRING) {
      out += key + " " + yaml_string(string_value(*static_cast<const std::string *>(field), style)) + "\n";
    } else if (m.type_id_ == its::ROS_TYPE_WSTRING) {
      out += key + " " + yaml_string(string_value("", style)) + "\n";
    } else if (m.type_id_ == its::ROS_TYPE_OCTET) {
      out += key + " " + byte_scalar(*static_cast<const uint8_t *>(field)) + "\n";
    } else {
      out += key + " " + primitive_to_yaml(m.type_id_, field) + "\n";
    }
    return;
  }
  // Comes before the size check, so with no_arr even an empty sequence prints its summary and not
  // "[]".
  if (style.no_arr) {
    out += key + " " + yaml_string(array_summary(m, field)) + "\n";
    return;
  }
  size_t n = array_size(m, field);
  if (n == 0) {
    out += key + " []\n";
    return;
  }
  out += key + "\n";
  // The length is compared before n is lowered, so the '...' marker appears only when items were
  // really dropped. With truncate 2, three items print two and the marker; two items print without
  // it.
  const bool cut = truncate && n > truncate;
  if (cut) {
    n = truncate;
  }
  // Items use the key's own indent and not a deeper one, which is PyYAML's block layout for lists:
  // "name:" is followed by "- shoulder" in the same column.
  for (size_t i = 0; i < n; ++i) {
    if (m.type_id_ == its::ROS_TYPE_MESSAGE) {
      std::string body;
      emit(nested(m), m.get_const_function(field, i), indent + 2, style, body);
      emit_item(body, indent, out);
    } else if (m.type_id_ == its::ROS_TYPE_STRING) {
      out += pad + "- " +
        yaml_string(string_value(*static_cast<const std::string *>(m.get_const_function(field, i)), style)) +
        "\n";
    } else {
      // Primitives are copied out by fetch_function and not reached by pointer, because a
      // std::vector<bool> packs its items into bits and has no bool to point at. The buffer's size
      // and alignment have to suit the widest primitive that primitive_to_yaml will read from it.
      alignas(16) unsigned char value[16] = {};
      m.fetch_function(field, i, value);
      out += pad + "- " + (m.type_id_ == its::ROS_TYPE_OCTET ? byte_scalar(value[0]) :
        primitive_to_yaml(m.type_id_, value)) + "\n";
    }
  }
  if (cut) {
    out += pad + "- '...'\n";
  }
}

void emit(const MessageMembers * mm, const void * msg, size_t indent, const Style & style,
  std::string & out)
{
  if (no_fields(mm)) {  // PyYAML writes an empty mapping in flow style
    out += std::string(indent, ' ') + "{}\n";
    return;
  }
  // Offsets in the tables are in bytes from the start of the message, hence the byte pointer.
  // Fields print in table order.
  const auto * base = static_cast<const unsigned char *>(msg);
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const MessageMember & m = mm->members_[i];
    emit_field(m, base + m.offset_, indent, style, out);
  }
}

// PyYAML's flow style, as --flow-style asks for it: the whole message on one line.
std::string flow_message(const MessageMembers * mm, const void * msg, const Style & style);

// Formats one value, be it a plain field or an array item. Strings pass true to yaml_string to ask
// for its flow form, since characters such as commas and brackets have a meaning inside flow
// collections.
std::string flow_item(const MessageMember & m, const void * item, const Style & style)
{
  switch (m.type_id_) {
    case its::ROS_TYPE_MESSAGE: return flow_message(nested(m), item, style);
    case its::ROS_TYPE_STRING:
      return yaml_string(string_value(*static_cast<const std::string *>(item), style), true);
    case its::ROS_TYPE_WSTRING: return yaml_string(string_value("", style), true);
    case its::ROS_TYPE_OCTET: {
        const uint8_t b = *static_cast<const uint8_t *>(item);
        // Printable bytes can't be left to byte_scalar, which would format them for block style.
        // The others get the same escapes or UTF-8 in both styles.
        return b >= 0x20 && b < 0x7f ? yaml_string(std::string(1, static_cast<char>(b)), true) :
               byte_scalar(b);
      }
  }
  return primitive_to_yaml(m.type_id_, item);
}

std::string flow_field(const MessageMember & m, const void * field, const Style & style)
{
  if (!m.is_array_) {
    return flow_item(m, field, style);
  }
  if (style.no_arr) {
    return yaml_string(array_summary(m, field), true);
  }
  size_t n = array_size(m, field);
  // As in emit_field, 0 means no limit. A cut therefore leaves at least one item, so the ", '...'"
  // at the end always follows something: [1, 2, 3] cut at 2 gives [1, 2, '...'].
  const bool cut = style.truncate && n > style.truncate;
  if (cut) {
    n = style.truncate;
  }
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    out += i ? ", " : "";
    if (m.type_id_ == its::ROS_TYPE_MESSAGE || m.type_id_ == its::ROS_TYPE_STRING) {
      out += flow_item(m, m.get_const_function(field, i), style);
    } else {
      alignas(16) unsigned char value[16] = {};
      m.fetch_function(field, i, value);
      out += flow_item(m, value, style);
    }
  }
  return out + (cut ? ", '...']" : "]");
}

std::string flow_message(const MessageMembers * mm, const void * msg, const Style & style)
{
  const auto * base = static_cast<const unsigned char *>(msg);
  std::string out = "{";
  // The no_fields test in the condition stops the loop before the placeholder, so an empty message
  // gives "{}".
  for (uint32_t i = 0; i < mm->member_count_ && !no_fields(mm); ++i) {
    const MessageMember & m = mm->members_[i];
    out += std::string(i ? ", " : "") + m.name_ + ": " + flow_field(m, base + m.offset_, style);
  }
  return out + "}";
}

// ---- reading ----

[[noreturn]] void fail(const std::string & what) {throw std::runtime_error(what);}

// Takes the boolean words of YAML 1.1 in their three usual spellings and nothing else: "1" and "y"
// are refused, as is mixed case such as "tRUE".
bool scalar_bool(const YAML::Node & n, const std::string & field)
{
  static const char * yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char * no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  const std::string & s = n.Scalar();
  for (const char * y : yes) {
    if (s == y) {return true;}
  }
  for (const char * f : no) {
    if (s == f) {return false;}
  }
  fail("The field '" + field + "' expects a bool, got '" + s + "'");
}

// Parses at the widest width and then checks the range of T, so a value too big for the field is
// refused and not wrapped: 300 for a uint8 fails against 255.
template<typename T>
T scalar_int(const YAML::Node & n, const std::string & field)
{
  const std::string & s = n.Scalar();
  // strtoll and strtoull set errno on overflow but never clear it, so a leftover value would look
  // like a failure.
  errno = 0;
  char * end = nullptr;
  bool ok = !s.empty();
  T v{};
  if (std::is_signed<T>::value) {
    // Base 0 lets the prefix choose the base: 0x1F is 31 and 010 is 8.
    long long x = std::strtoll(s.c_str(), &end, 0);
    ok = ok && errno == 0 && *end == '\0' && x >= static_cast<long long>(std::numeric_limits<T>::min()) &&
      x <= static_cast<long long>(std::numeric_limits<T>::max());
    v = static_cast<T>(x);
  } else {
    // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest value;
    // the sign has to be caught in the text. The empty check in ok runs first and guards s[0].
    ok = ok && s[0] != '-';
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    ok = ok && errno == 0 && *end == '\0' &&
      x <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
    v = static_cast<T>(x);
  }
  // yaml-cpp gives quoted scalars the tag "!", so '5' in quotes counts as a string and is refused
  // for a number. The cast value in v is returned only once the range check has passed.
  if (!ok || n.Tag() == "!") {
    fail("The field '" + field + "' expects an integer in range, got '" + s + "'");
  }
  return v;
}

double scalar_double(const YAML::Node & n, const std::string & field)
{
  std::string s = n.Scalar();
  // YAML writes these values with a leading dot, which strtod does not understand, so they are
  // matched by hand before it runs.
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return -std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  char * end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be used up: "1.5x" stops at 'x' and fails. Quoted text is refused as in
  // scalar_int.
  if (s.empty() || *end != '\0' || n.Tag() == "!") {
    fail("The field '" + field + "' expects a number, got '" + s + "'");
  }
  return v;
}

// Writes one primitive of type into p.
void read_primitive(uint8_t type, const YAML::Node & n, const std::string & field, void * p)
{
  // A YAML null is not a scalar to yaml-cpp, so "data: ~" fails here, unlike in read_string, where
  // it gives an empty string.
  if (!n.IsScalar()) {
    fail("The field '" + field + "' expects a single value");
  }
  switch (type) {
    case its::ROS_TYPE_FLOAT: *static_cast<float *>(p) = static_cast<float>(scalar_double(n, field)); return;
    case its::ROS_TYPE_DOUBLE: *static_cast<double *>(p) = scalar_double(n, field); return;
    case its::ROS_TYPE_LONG_DOUBLE: *static_cast<long double *>(p) = scalar_double(n, field); return;
    case its::ROS_TYPE_BOOLEAN: *static_cast<bool *>(p) = scalar_bool(n, field); return;
    case its::ROS_TYPE_CHAR: case its::ROS_TYPE_OCTET: case its::ROS_TYPE_UINT8:
      *static_cast<uint8_t *>(p) = scalar_int<uint8_t>(n, field); return;
    case its::ROS_TYPE_INT8: *static_cast<int8_t *>(p) = scalar_int<int8_t>(n, field); return;
    case its::ROS_TYPE_UINT16: *static_cast<uint16_t *>(p) = scalar_int<uint16_t>(n, field); return;
    case its::ROS_TYPE_INT16: *static_cast<int16_t *>(p) = scalar_int<int16_t>(n, field); return;
    case its::ROS_TYPE_UINT32: *static_cast<uint32_t *>(p) = scalar_int<uint32_t>(n, field); return;
    case its::ROS_TYPE_INT32: *static_cast<int32_t *>(p) = scalar_int<int32_t>(n, field); return;
    case its::ROS_TYPE_UINT64: *static_cast<uint64_t *>(p) = scalar_int<uint64_t>(n, field); return;
    case its::ROS_TYPE_INT64: *static_cast<int64_t *>(p) = scalar_int<int64_t>(n, field); return;
    // A wide character is set by its numeric code and checked as 16 bits unsigned, matching the
    // number primitive_to_yaml prints.
    case its::ROS_TYPE_WCHAR: *static_cast<char16_t *>(p) = scalar_int<uint16_t>(n, field); return;
  }
  fail("The field '" + field + "' has a type this tool cannot set");
}

// Takes the scalar's raw text, so an unquoted 5 fills a string field with "5". The bound is
// compared with the size in bytes, and a bound of 0 means none.
std::string read_string(const MessageMember & m, const YAML::Node & n, const std::string & field)
{
  if (!n.IsScalar() && !n.IsNull()) {
    fail("The field '" + field + "' expects a string");
  }
  std::string s = n.IsNull() ? std::string() : n.Scalar();
  if (m.string_upper_bound_ && s.size() > m.string_upper_bound_) {
    fail("The field '" + field + "' is longer than its bound");
  }
  return s;
}

// The optional outputs of one yaml_to_message call, passed down the recursion. The pointers are
// borrowed from the caller, and either may be null to switch its recording off.
struct Reading
{
  GivenFloats * given;
  NowStamps * stamps;
};

void read_message(const MessageMembers * mm, const YAML::Node & node, void * msg,
  const std::string & path, const Reading & r);

// Passes over the placeholder, so YAML or a caller that names it gets the same "no attribute"
// error as for an unknown field. Returns null when nothing matches.
const MessageMember * member_named(const MessageMembers * mm, const std::string & name)
{
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    if (name == mm->members_[i].name_ && !placeholder(mm->members_[i])) {
      return &mm->members_[i];
    }
  }
  return nullptr;
}

// ros2 topic pub's "header: auto" and "stamp: now": the time of each publication.
bool read_stamp(const MessageMembers * mm, const YAML::Node & n, void * field, NowStamps * stamps)
{
  // Returning false means "not a shorthand", and read_field then reads the node as an ordinary
  // message, which refuses plain text. Without a stamps list the shorthands are therefore errors.
  const PyValue v = py_value(n);
  if (!stamps || v.kind != PyValue::Str) {
    return false;
  }
  const std::string type = type_name_of(mm);
  if (type == "std_msgs/msg/Header" && v.s == "auto") {
    const MessageMember * stamp = member_named(mm, "stamp");
    // Only the address and type of the time field are kept; nothing is written yet. For a header
    // the entry points at its stamp member, so stamp_now sees a Time in both cases, and frame_id
    // keeps the value it had.
    stamps->push_back({nested(*stamp), static_cast<unsigned char *>(field) + stamp->offset_});
    return true;
  }
  if (type == "builtin_interfaces/msg/Time" && v.s == "now") {
    stamps->push_back({mm, field});
    return true;
  }
  return false;
}

void read_field(const MessageMember & m, const YAML::Node & n, void * field,
  const std::string & name, const Reading & r)
{
  // The name argument is the full path used in error texts, growing like "header.stamp.sec" or
  // "values[0].key".
  GivenFloats * given = r.given;
  if (!m.is_array_) {
    if (m.type_id_ == its::ROS_TYPE_MESSAGE) {
      if (!read_stamp(nested(m), n, field, r.stamps)) {
        read_message(nested(m), n, field, name + ".", r);
      }
    } else if (m.type_id_ == its::ROS_TYPE_STRING) {
      *static_cast<std::string *>(field) = read_string(m, n, name);
    } else if (m.type_id_ == its::ROS_TYPE_WSTRING) {
      fail("The field '" + name + "' is a wide string, which this tool cannot set");
    } else {
      read_primitive(m.type_id_, n, name, field);
      // A float32 can't hold 0.4 exactly, so the double as typed is remembered under the field's
      // address, and the repr can show 0.4 again. Items of float arrays are not recorded.
      if (given && m.type_id_ == its::ROS_TYPE_FLOAT) {
        (*given)[field] = scalar_double(n, name);
      }
    }
    return;
  }
  if (!n.IsSequence()) {
    fail("The field '" + name + "' expects a list");
  }
  const size_t count = n.size();
  // Both length checks run before the resize, so a list of the wrong length leaves the array as it
  // was. A fixed array needs the exact count; a bounded sequence may be shorter.
  if (!m.resize_function && count != m.array_size_) {
    fail("The field '" + name + "' expects exactly " + std::to_string(m.array_size_) + " items");
  }
  if (m.is_upper_bound_ && count > m.array_size_) {
    fail("The field '" + name + "' takes at most " + std::to_string(m.array_size_) + " items");
  }
  if (m.resize_function) {
    m.resize_function(field, count);
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string item = name + "[" + std::to_string(i) + "]";
    if (m.type_id_ == its::ROS_TYPE_MESSAGE) {
      // List items go straight to read_message, so "now" as an item of a list of times is refused,
      // while a time or header field inside an item still gets the shorthand through read_field.
      read_message(nested(m), n[i], m.get_function(field, i), item + ".", r);
    } else if (m.type_id_ == its::ROS_TYPE_STRING) {
      *static_cast<std::string *>(m.get_function(field, i)) = read_string(m, n[i], item);
    } else if (m.type_id_ == its::ROS_TYPE_WSTRING) {
      fail("The field '" + name + "' is a wide string list, which this tool cannot set");
    } else {
      // The counterpart of fetch_function when writing: the value is built in a buffer and
      // assigned by index, which also works for packed bools.
      alignas(16) unsigned char value[16] = {};
      read_primitive(m.type_id_, n[i], item, value);
      m.assign_function(field, i, value);
    }
  }
}

// Python's texts, as rosidl_runtime_py's set_message_fields raises them.
void read_message(const MessageMembers * mm, const YAML::Node & node, void * msg,
  const std::string & path, const Reading & r)
{
  if (!node.IsMap()) {
    fail("Value '" + py_str(node) + "' is expected to be a dictionary but is a " +
      py_type_name(node));
  }
  auto * base = static_cast<unsigned char *>(msg);
  // Keys are handled in the order of the YAML, and fields it does not mention keep their values.
  // An unknown key throws after earlier keys were already stored, so a failed read can leave the
  // message partly filled.
  for (const auto & kv : node) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : py_str(kv.first);
    const MessageMember * found = member_named(mm, key);
    if (!found) {
      fail("'" + std::string(mm->message_name_) + "' object has no attribute '" + key + "'");
    }
    read_field(*found, kv.second, base + found->offset_, path + key, r);
  }
}

}  // namespace

std::string message_to_yaml(
  const MessageMembers * members, const void * message, size_t truncate, bool no_arr,
  bool flow_style, bool no_str)
{
  if (flow_style) {
    return flow_message(members, message, Style{truncate, no_arr, no_str}) + "\n";
  }
  // The block form ends each line itself, whereas the flow form above needs its newline added.
  std::string out;
  emit(members, message, 0, Style{truncate, no_arr, no_str}, out);
  return out;
}

void yaml_to_message(const MessageMembers * members, const std::string & yaml, void * message,
  GivenFloats * given, NowStamps * stamps)
{
  YAML::Node node;
  // Parsing and filling have separate try blocks so that each failure gets its own prefix. In one
  // block, the parse error thrown by fail, itself a runtime_error, could not be told from a field
  // error.
  try {
    node = YAML::Load(yaml);
  } catch (const YAML::Exception & e) {
    fail(std::string("The passed value needs to be a dictionary in YAML format: ") + e.what());
  }
  try {
    read_message(members, node, message, "", Reading{given, stamps});
  } catch (const std::runtime_error & e) {
    fail(std::string("Failed to populate field: ") + e.what());
  }
}

// Text that does not parse counts as not a mapping, so the caller gets false and no exception.
bool yaml_is_mapping(const std::string & yaml)
{
  try {
    return YAML::Load(yaml).IsMap();
  } catch (const YAML::Exception &) {
    return false;
  }
}

// Fills the places yaml_to_message recorded; call it before each publication that should carry a
// fresh time. The recorded addresses must still be valid, so the message may not have been moved,
// nor its sequences resized.
void stamp_now(const NowStamps & stamps)
{
  // The clock is read once, so all stamps of one message agree. The whole seconds are taken off
  // before converting the rest: 12.5 s gives sec 12 and nanosec 500000000.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(now);
  const int32_t s = static_cast<int32_t>(sec.count());
  const uint32_t ns = static_cast<uint32_t>(
    std::chrono::duration_cast<std::chrono::nanoseconds>(now - sec).count());
  for (const auto & stamp : stamps) {
    auto * base = static_cast<unsigned char *>(stamp.data);
    *reinterpret_cast<int32_t *>(base + member_named(stamp.time, "sec")->offset_) = s;
    *reinterpret_cast<uint32_t *>(base + member_named(stamp.time, "nanosec")->offset_) = ns;
  }
}

namespace
{

// Type codes of Python's array module. 0 marks types whose lists stay plain lists, among them
// booleans, octets, strings and messages; field_repr branches on that.
char array_code(uint8_t type)
{
  switch (type) {
    case its::ROS_TYPE_FLOAT: return 'f';
    case its::ROS_TYPE_DOUBLE: case its::ROS_TYPE_LONG_DOUBLE: return 'd';
    case its::ROS_TYPE_INT8: return 'b';
    case its::ROS_TYPE_UINT8: case its::ROS_TYPE_CHAR: return 'B';
    case its::ROS_TYPE_INT16: return 'h';
    case its::ROS_TYPE_UINT16: return 'H';
    case its::ROS_TYPE_INT32: return 'i';
    case its::ROS_TYPE_UINT32: return 'I';
    case its::ROS_TYPE_INT64: return 'q';
    case its::ROS_TYPE_UINT64: return 'Q';
  }
  return 0;
}

std::string primitive_repr(uint8_t type, const void * p)
{
  switch (type) {
    case its::ROS_TYPE_FLOAT: return python_float(*static_cast<const float *>(p));
    case its::ROS_TYPE_DOUBLE: return python_float(*static_cast<const double *>(p));
    case its::ROS_TYPE_BOOLEAN: return *static_cast<const bool *>(p) ? "True" : "False";
    case its::ROS_TYPE_OCTET: return python_bytes(*static_cast<const uint8_t *>(p));
  }
  // Integers read the same in YAML and in Python, so only types whose Python text differs, such as
  // True and b'\x01', have a case above.
  return primitive_to_yaml(type, p);
}

std::string repr(const MessageMembers * mm, const void * msg, const GivenFloats * given);

// in_message: as the message's own repr shows the field, which lists a numeric sequence's
// items without their array('d', ...).
std::string field_repr(const MessageMember & m, const void * field,
  const GivenFloats * given = nullptr, bool in_message = false)
{
  // Formats one value from its address, so a single field and an array item share the same rules.
  // given travels on into nested messages.
  auto item = [&m, given](const void * p) -> std::string {
      if (m.type_id_ == its::ROS_TYPE_MESSAGE) {
        return repr(nested(m), p, given);
      }
      if (m.type_id_ == its::ROS_TYPE_STRING) {
        return python_string(*static_cast<const std::string *>(p));
      }
      if (m.type_id_ == its::ROS_TYPE_WSTRING) {
        return "''";
      }
      return primitive_repr(m.type_id_, p);
    };
  if (!m.is_array_) {
    // The lookup is by address, so it finds the typed value only in the very message that was
    // filled, not in a copy. Without an entry, the float is written by python_float32 from the
    // stored value.
    if (given && m.type_id_ == its::ROS_TYPE_FLOAT) {
      auto it = given->find(field);
      return it != given->end() ? python_float(it->second) :
             python_float32(*static_cast<const float *>(field));
    }
    return item(field);
  }
  const size_t n = array_size(m, field);
  std::vector<std::string> items;
  for (size_t i = 0; i < n; ++i) {
    if (m.type_id_ == its::ROS_TYPE_MESSAGE || m.type_id_ == its::ROS_TYPE_STRING ||
      m.type_id_ == its::ROS_TYPE_WSTRING)
    {
      items.push_back(item(m.get_const_function(field, i)));
    } else {
      alignas(16) unsigned char value[16] = {};
      m.fetch_function(field, i, value);
      items.push_back(item(value));
    }
  }
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    joined += (i ? ", " : "") + items[i];
  }
  const char code = array_code(m.type_id_);
  // Inside a message a double sequence shows as [0.5, 2.0]; selected on its own it goes on to the
  // next branch and shows as array('d', [0.5, 2.0]), or array('d') when empty. Char sequences take
  // that next branch in both cases.
  if (code && m.resize_function && in_message && m.type_id_ != its::ROS_TYPE_CHAR) {
    return "[" + joined + "]";
  }
  if (code && m.resize_function) {  // numeric sequences are array.array in Python
    return n ? std::string("array('") + code + "', [" + joined + "])" :
           std::string("array('") + code + "')";
  }
  if (code) {  // fixed numeric arrays are numpy arrays
    return "array([" + joined + "])";
  }
  return "[" + joined + "]";
}

std::string repr(const MessageMembers * mm, const void * msg, const GivenFloats * given)
{
  std::string ns = mm->message_namespace_;
  size_t p;
  // Turns the C++ namespace into a Python module path: std_msgs::msg becomes std_msgs.msg. The
  // replacement holds no "::", so the loop ends.
  while ((p = ns.find("::")) != std::string::npos) {
    ns.replace(p, 2, ".");
  }
  std::string out = ns + "." + mm->message_name_ + "(";
  const auto * base = static_cast<const unsigned char *>(msg);
  // A flag and not the index decides the comma, because a skipped placeholder must not leave one
  // behind. A message without fields ends up with empty parentheses.
  bool first = true;
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const MessageMember & m = mm->members_[i];
    if (placeholder(m)) {
      continue;
    }
    out += (first ? "" : ", ") + std::string(m.name_) + "=" + field_repr(m, base + m.offset_, given, true);
    first = false;
  }
  return out + ")";
}

}  // namespace

std::string message_to_repr(const MessageMembers * members, const void * message,
  const GivenFloats * given)
{
  return repr(members, message, given);
}

namespace
{

void csv_of(const MessageMembers * mm, const void * msg, const Style & style, std::string & out);

// Python's str() of one item, as message_to_csv joins them.
std::string csv_item(const MessageMember & m, const void * p, const Style & style)
{
  // A nested message is flattened into the same line: a stamp of 7 and 0 adds "7,0", with no
  // brackets to mark where it starts or ends.
  if (m.type_id_ == its::ROS_TYPE_MESSAGE) {
    std::string out;
    csv_of(nested(m), p, style, out);
    return out;
  }
  if (m.type_id_ == its::ROS_TYPE_STRING) {
    return string_value(*static_cast<const std::string *>(p), style);
  }
  if (m.type_id_ == its::ROS_TYPE_WSTRING) {
    return style.no_str ? string_value("", style) : "";
  }
  return primitive_repr(m.type_id_, p);
}

std::string csv_field(const MessageMember & m, const void * field, const Style & style)
{
  if (!m.is_array_) {
    return csv_item(m, field, style);
  }
  if (style.no_arr) {
    return array_summary(m, field);
  }
  std::string out;
  const size_t n = array_size(m, field);
  for (size_t i = 0; i < n; ++i) {
    if (i) {
      out += ",";
    }
    // Checked after the comma is added, so three items cut at 2 give "a,b,...".
    if (style.truncate && i >= style.truncate) {
      out += "...";
      break;
    }
    if (m.type_id_ == its::ROS_TYPE_MESSAGE || m.type_id_ == its::ROS_TYPE_STRING ||
      m.type_id_ == its::ROS_TYPE_WSTRING)
    {
      out += csv_item(m, m.get_const_function(field, i), style);
    } else {
      alignas(16) unsigned char value[16] = {};
      m.fetch_function(field, i, value);
      out += csv_item(m, value, style);
    }
  }
  return out;
}

void csv_of(const MessageMembers * mm, const void * msg, const Style & style, std::string & out)
{
  const auto * base = static_cast<const unsigned char *>(msg);
  bool first = true;
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const MessageMember & m = mm->members_[i];
    if (placeholder(m)) {
      continue;
    }
    // The comma is added even when the field's text is empty, so an empty sequence still holds its
    // place between its neighbours.
    out += (first ? "" : ",") + csv_field(m, base + m.offset_, style);
    first = false;
  }
}

}  // namespace

std::string message_to_csv(
  const MessageMembers * members, const void * message, size_t truncate, bool no_arr,
  bool no_str)
{
  std::string out;
  csv_of(members, message, Style{truncate, no_arr, no_str}, out);
  return out;
}

// Follows a path such as header, frame_id from the message down and returns the last field's
// description and address. The address points into the message, so the message must outlive the
// result. An empty path gives the message itself with a null member.
FieldRef select_field(const MessageMembers * members, const void * message,
  const std::vector<std::string> & path)
{
  FieldRef ref{nullptr, message};
  const MessageMembers * mm = members;
  std::string walked;
  for (const auto & name : path) {
    const MessageMember * found = nullptr;
    // Names can't be looked up inside an array. The test is needed because an array of messages
    // also leaves mm set, to its item type.
    if (mm && !(ref.member && ref.member->is_array_)) {
      for (uint32_t i = 0; i < mm->member_count_; ++i) {
        if (name == mm->members_[i].name_ && !placeholder(mm->members_[i])) {
          found = &mm->members_[i];
        }
      }
    }
    if (!found) {
      // Python's AttributeError text, as ros2 topic echo reports it.
      const std::string owner = ref.member && (ref.member->is_array_ ||
        ref.member->type_id_ != its::ROS_TYPE_MESSAGE) ?
        std::string(ref.member->is_array_ ? "list" : "value") :
        mm->message_name_;
      throw std::runtime_error("'" + owner + "' object has no attribute '" + name + "'");
    }
    // Nested messages lie inside their parent, so adding each offset in turn reaches the field
    // without following a pointer.
    ref.data = static_cast<const unsigned char *>(ref.data) + found->offset_;
    ref.member = found;
    // Null once a field that is not a message is reached, which makes any further name on the path
    // fail.
    mm = found->type_id_ == its::ROS_TYPE_MESSAGE ? nested(*found) : nullptr;
  }
  return ref;
}

std::string field_to_python_str(const MessageMember & member, const void * field)
{
  // Python's str() of a string has no quotes, unlike its repr, so a single string is returned as
  // it is. Strings inside a list still get quotes from field_repr.
  if (!member.is_array_ && member.type_id_ == its::ROS_TYPE_STRING) {
    return *static_cast<const std::string *>(field);
  }
  return field_repr(member, field);
}

}  // namespace korva_ros2_tools
