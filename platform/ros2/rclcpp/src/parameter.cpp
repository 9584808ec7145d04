/*
 * Pairs a parameter's name with its typed value and converts the pair to and from ROS messages and
 * JSON-style text. Type queries, typed accessors and message conversion all forward to the held
 * ParameterValue. The service handlers turn request messages into Parameter objects before setting
 * them, and answer a get with value messages alone. Streaming goes through the std::to_string
 * overloads at the end.
 */
#include <rclcpp/parameter.hpp>

#include <sstream>

#include <rclcpp/node_interfaces/node_parameters.hpp>

namespace rclcpp
{

Parameter::Parameter() = default;
Parameter::Parameter(const std::string & name) : name_(name) {}
Parameter::Parameter(const std::string & name, const ParameterValue & value)
: name_(name), value_(value) {}
// Keeps just the name and value; the rest of the descriptor is not carried along.
Parameter::Parameter(const node_interfaces::ParameterInfo & info)
: Parameter(info.descriptor.name, info.value) {}

bool Parameter::operator==(const Parameter & rhs) const
{
  return name_ == rhs.name_ && value_ == rhs.value_;
}
bool Parameter::operator!=(const Parameter & rhs) const {return !(*this == rhs);}

ParameterType Parameter::get_type() const {return value_.get_type();}
std::string Parameter::get_type_name() const {return rclcpp::to_string(get_type());}
const std::string & Parameter::get_name() const {return name_;}
rcl_interfaces::msg::ParameterValue Parameter::get_value_message() const
{
  return value_.to_value_msg();
}
// Refers to the member itself, so the reference must not outlive this Parameter.
const ParameterValue & Parameter::get_parameter_value() const {return value_;}

bool Parameter::as_bool() const {return get_value<PARAMETER_BOOL>();}
int64_t Parameter::as_int() const {return get_value<PARAMETER_INTEGER>();}
double Parameter::as_double() const {return get_value<PARAMETER_DOUBLE>();}
const std::string & Parameter::as_string() const {return get_value<PARAMETER_STRING>();}
const std::vector<uint8_t> & Parameter::as_byte_array() const
{
  return get_value<PARAMETER_BYTE_ARRAY>();
}
const std::vector<bool> & Parameter::as_bool_array() const
{
  return get_value<PARAMETER_BOOL_ARRAY>();
}
const std::vector<int64_t> & Parameter::as_integer_array() const
{
  return get_value<PARAMETER_INTEGER_ARRAY>();
}
const std::vector<double> & Parameter::as_double_array() const
{
  return get_value<PARAMETER_DOUBLE_ARRAY>();
}
const std::vector<std::string> & Parameter::as_string_array() const
{
  return get_value<PARAMETER_STRING_ARRAY>();
}

// Inverse of to_parameter_msg. The set handlers call it inside their try blocks, so a
// std::exception from the conversion becomes a failed result.
Parameter Parameter::from_parameter_msg(const rcl_interfaces::msg::Parameter & parameter)
{
  return Parameter(parameter.name, ParameterValue(parameter.value));
}

rcl_interfaces::msg::Parameter Parameter::to_parameter_msg() const
{
  rcl_interfaces::msg::Parameter msg;
  msg.name = name_;
  msg.value = value_.to_value_msg();
  return msg;
}

std::string Parameter::value_to_string() const {return rclcpp::to_string(value_);}

// The name is the key here, unlike in std::to_string for one parameter, where it is a field. For
// name a, type T and value V the text is "a": {"type": "T", "value": "V"}; the value is quoted
// whatever its type.
std::string _to_json_dict_entry(const Parameter & param)
{
  std::stringstream ss;
  ss << "\"" << param.get_name() << "\": ";
  ss << "{\"type\": \"" << param.get_type_name() << "\", ";
  ss << "\"value\": \"" << param.value_to_string() << "\"}";
  return ss.str();
}

std::ostream & operator<<(std::ostream & os, const rclcpp::Parameter & pv)
{
  return os << std::to_string(pv);
}

std::ostream & operator<<(std::ostream & os, const std::vector<Parameter> & parameters)
{
  return os << std::to_string(parameters);
}

}  // namespace rclcpp

namespace std
{
std::string to_string(const rclcpp::Parameter & param)
{
  std::stringstream ss;
  ss << "{\"name\": \"" << param.get_name() << "\", ";
  ss << "\"type\": \"" << param.get_type_name() << "\", ";
  ss << "\"value\": \"" << param.value_to_string() << "\"}";
  return ss.str();
}

// An empty vector gives {}, and two parameters a and b give {"a": {...}, "b": {...}}. Entries keep
// the vector's order, and a repeated name appears twice.
std::string to_string(const std::vector<rclcpp::Parameter> & parameters)
{
  std::stringstream ss;
  ss << "{";
  bool first = true;
  for (const auto & p : parameters) {
    if (!first) {
      ss << ", ";
    }
    first = false;
    ss << rclcpp::_to_json_dict_entry(p);
  }
  ss << "}";
  return ss.str();
}
}  // namespace std
