/*
 * Holds a parameter as a ROS message whose type code says which of its fields carries the value.
 * The constructors set code and field together, widening int and float to the 64-bit types the
 * message stores, and those taking a code from outside reject unknown ones. Printing then picks
 * the field by that code.
 */
#include <rclcpp/parameter_value.hpp>

#include <sstream>

namespace rclcpp
{

std::string to_string(ParameterType type)
{
  switch (type) {
    case PARAMETER_NOT_SET: return "not set";
    case PARAMETER_BOOL: return "bool";
    case PARAMETER_INTEGER: return "integer";
    case PARAMETER_DOUBLE: return "double";
    case PARAMETER_STRING: return "string";
    case PARAMETER_BYTE_ARRAY: return "byte_array";
    case PARAMETER_BOOL_ARRAY: return "bool_array";
    case PARAMETER_INTEGER_ARRAY: return "integer_array";
    case PARAMETER_DOUBLE_ARRAY: return "double_array";
    case PARAMETER_STRING_ARRAY: return "string_array";
  }
  // Reached for a code outside the enumerators. The constructor from a ParameterType compares
  // against this exact text, so the two must change together.
  return "unknown type";
}

// ParameterType converts implicitly to a number, so without this overload a stream would not print
// its name.
std::ostream & operator<<(std::ostream & os, ParameterType type)
{
  return os << to_string(type);
}

ParameterValue::ParameterValue() {value_.type = PARAMETER_NOT_SET;}

ParameterValue::ParameterValue(const rcl_interfaces::msg::ParameterValue & value)
{
  // The whole message is copied, including fields its type does not select. A code such as 42 then
  // throws "Unknown type: 42", so no object with an unknown type comes into being.
  value_ = value;
  switch (value.type) {
    case PARAMETER_NOT_SET: case PARAMETER_BOOL: case PARAMETER_INTEGER: case PARAMETER_DOUBLE:
    case PARAMETER_STRING: case PARAMETER_BYTE_ARRAY: case PARAMETER_BOOL_ARRAY:
    case PARAMETER_INTEGER_ARRAY: case PARAMETER_DOUBLE_ARRAY: case PARAMETER_STRING_ARRAY:
      break;
    default:
      throw std::runtime_error("Unknown type: " + std::to_string(value.type));
  }
}

ParameterValue::ParameterValue(bool v) {value_.type = PARAMETER_BOOL; value_.bool_value = v;}
// Without this overload an int argument would be ambiguous, as it converts equally well to bool,
// int64_t and double.
ParameterValue::ParameterValue(int v) : ParameterValue(static_cast<int64_t>(v)) {}
ParameterValue::ParameterValue(int64_t v)
{
  value_.type = PARAMETER_INTEGER;
  value_.integer_value = v;
}
// Widening keeps the float's rounding: 0.1f is stored as about 0.100000001.
ParameterValue::ParameterValue(float v) : ParameterValue(static_cast<double>(v)) {}
ParameterValue::ParameterValue(double v)
{
  value_.type = PARAMETER_DOUBLE;
  value_.double_value = v;
}
ParameterValue::ParameterValue(const std::string & v)
{
  value_.type = PARAMETER_STRING;
  value_.string_value = v;
}
// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and std::string is not. The pointer must not be null.
ParameterValue::ParameterValue(const char * v) : ParameterValue(std::string(v)) {}
ParameterValue::ParameterValue(const std::vector<uint8_t> & v)
{
  value_.type = PARAMETER_BYTE_ARRAY;
  value_.byte_array_value = v;
}
ParameterValue::ParameterValue(const std::vector<bool> & v)
{
  value_.type = PARAMETER_BOOL_ARRAY;
  value_.bool_array_value = v;
}
ParameterValue::ParameterValue(const std::vector<int> & v)
{
  value_.type = PARAMETER_INTEGER_ARRAY;
  // Copied by iterators because the element types differ; each int is widened.
  value_.integer_array_value.assign(v.begin(), v.end());
}
ParameterValue::ParameterValue(const std::vector<int64_t> & v)
{
  value_.type = PARAMETER_INTEGER_ARRAY;
  value_.integer_array_value = v;
}
ParameterValue::ParameterValue(const std::vector<float> & v)
{
  value_.type = PARAMETER_DOUBLE_ARRAY;
  value_.double_array_value.assign(v.begin(), v.end());
}
ParameterValue::ParameterValue(const std::vector<double> & v)
{
  value_.type = PARAMETER_DOUBLE_ARRAY;
  value_.double_array_value = v;
}
ParameterValue::ParameterValue(const std::vector<std::string> & v)
{
  value_.type = PARAMETER_STRING_ARRAY;
  value_.string_array_value = v;
}
// Sets only the type; the matching field keeps the message's default.
ParameterValue::ParameterValue(ParameterType type)
{
  if (to_string(type) == "unknown type") {
    throw std::runtime_error("Unknown type: " + std::to_string(static_cast<int>(type)));
  }
  value_.type = type;
}

ParameterType ParameterValue::get_type() const {return static_cast<ParameterType>(value_.type);}

rcl_interfaces::msg::ParameterValue ParameterValue::to_value_msg() const {return value_;}

// Compares every field, not just the selected one. Integer 1 and double 1.0 are unequal.
bool ParameterValue::operator==(const ParameterValue & rhs) const {return value_ == rhs.value_;}
bool ParameterValue::operator!=(const ParameterValue & rhs) const {return !(*this == rhs);}

namespace
{
// PrintType is what each element is cast to before printing. An empty array gives "[]", and {1, 2}
// gives "[1, 2]".
template<typename ValType, typename PrintType = ValType>
std::string array_to_string(
  const std::vector<ValType> & array, std::ios::fmtflags flags = std::ios::dec)
{
  std::stringstream out;
  out << "[";
  // The mask clears the number base and boolalpha before setting the flags. Passing boolalpha
  // alone leaves no base set, which prints as decimal.
  out.setf(flags, std::ios_base::basefield | std::ios::boolalpha);
  out << std::showbase;
  bool first = true;
  for (const ValType & v : array) {
    if (!first) {
      out << ", ";
    }
    first = false;
    out << static_cast<PrintType>(v);
  }
  out << "]";
  return out.str();
}
}  // namespace

std::string to_string(const ParameterValue & value)
{
  switch (value.get_type()) {
    case PARAMETER_NOT_SET: return "not set";
    case PARAMETER_BOOL: return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER: return std::to_string(value.get<int64_t>());
    // Fixed at six decimals, so 0.5 gives "0.500000", while the array case below uses stream
    // formatting and gives "[0.5]".
    case PARAMETER_DOUBLE: return std::to_string(value.get<double>());
    // Returned without quotes, so the string "true" reads the same as the bool.
    case PARAMETER_STRING: return value.get<std::string>();
    case PARAMETER_BYTE_ARRAY:
      // Printed as int, because a stream would write a uint8_t as a character: 65 gives "[65]",
      // not "[A]".
      return array_to_string<uint8_t, int>(value.get<std::vector<uint8_t>>());
    case PARAMETER_BOOL_ARRAY:
      return array_to_string(value.get<std::vector<bool>>(), std::ios::boolalpha);
    case PARAMETER_INTEGER_ARRAY: return array_to_string(value.get<std::vector<int64_t>>());
    case PARAMETER_DOUBLE_ARRAY: return array_to_string(value.get<std::vector<double>>());
    case PARAMETER_STRING_ARRAY: return array_to_string(value.get<std::vector<std::string>>());
  }
  return "unknown type";
}

}  // namespace rclcpp
