// rclcpp::Parameter: a name with a ParameterValue.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <rcl_interfaces/msg/parameter.hpp>
#include <rclcpp/parameter_exceptions.hpp>
#include <rclcpp/parameter_value.hpp>

namespace rclcpp
{

namespace node_interfaces
{
// Declared only, since the constructor below takes it by reference. node_parameters.hpp includes
// this header, so including it back from here would make a cycle.
struct ParameterInfo;
}

class Parameter
{
public:
  Parameter();
  explicit Parameter(const std::string & name);
  Parameter(const std::string & name, const ParameterValue & value);
  // Any type that one ParameterValue constructor accepts works here, and other types fail to
  // compile. The value's C++ type fixes the parameter type: 5 makes an integer, 5.0 a double.
  template<typename ValueTypeT>
  Parameter(const std::string & name, ValueTypeT value)
  : Parameter(name, ParameterValue(value))
  {}
  explicit Parameter(const node_interfaces::ParameterInfo & parameter_info);

  bool operator==(const Parameter & rhs) const;
  bool operator!=(const Parameter & rhs) const;

  ParameterType get_type() const;
  std::string get_type_name() const;
  const std::string & get_name() const;
  rcl_interfaces::msg::ParameterValue get_value_message() const;
  const ParameterValue & get_parameter_value() const;

  // A mismatch leaves here as a bare ParameterTypeException, without the parameter's name. The
  // result is a reference into value_, so it must not outlive this Parameter.
  template<ParameterType ParamT>
  decltype(auto) get_value() const {return value_.get<ParamT>();}

  // Adds the parameter's name to a type error. Asking a string parameter "x" for an int gives
  // "parameter 'x' has invalid type: expected [integer] got [string]". decltype(auto) passes on
  // what ParameterValue returns: a reference for most types, a new vector for std::vector<int> and
  // std::vector<float>.
  template<typename T>
  decltype(auto) get_value() const
  {
    try {
      return value_.get<T>();
    } catch (const ParameterTypeException & ex) {
      throw exceptions::InvalidParameterTypeException(name_, ex.what());
    }
  }

  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;
  const std::string & as_string() const;
  const std::vector<uint8_t> & as_byte_array() const;
  const std::vector<bool> & as_bool_array() const;
  const std::vector<int64_t> & as_integer_array() const;
  const std::vector<double> & as_double_array() const;
  const std::vector<std::string> & as_string_array() const;

  // Throws std::runtime_error on an unknown type code.
  static Parameter from_parameter_msg(const rcl_interfaces::msg::Parameter & parameter);
  rcl_interfaces::msg::Parameter to_parameter_msg() const;

  std::string value_to_string() const;

private:
  std::string name_;
  ParameterValue value_;
};

// "\"name\": {\"type\": \"integer\", \"value\": \"5\"}"
std::string _to_json_dict_entry(const Parameter & param);
std::ostream & operator<<(std::ostream & os, const rclcpp::Parameter & pv);
std::ostream & operator<<(std::ostream & os, const std::vector<Parameter> & parameters);

}  // namespace rclcpp

namespace std
{
std::string to_string(const rclcpp::Parameter & param);
std::string to_string(const std::vector<rclcpp::Parameter> & parameters);
}  // namespace std
