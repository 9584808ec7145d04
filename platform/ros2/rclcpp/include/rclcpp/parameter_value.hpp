// rclcpp::ParameterValue: one typed parameter value, stored as its message form.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <rcl_interfaces/msg/parameter_type.hpp>
#include <rcl_interfaces/msg/parameter_value.hpp>

namespace rclcpp
{

// The values are the message constants themselves, so a message's type field and this enum convert
// by a plain cast. ParameterValue::check relies on that when it compares the two.
enum ParameterType : uint8_t
{
  PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
  PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
  PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
  PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
  PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
  PARAMETER_BYTE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BYTE_ARRAY,
  PARAMETER_BOOL_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL_ARRAY,
  PARAMETER_INTEGER_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER_ARRAY,
  PARAMETER_DOUBLE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE_ARRAY,
  PARAMETER_STRING_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY,
};

// "bool", "integer", "double_array", ...; "not set" and "unknown type" otherwise.
std::string to_string(ParameterType type);
std::ostream & operator<<(std::ostream & os, ParameterType type);

// Stands before ParameterValue because check throws it. Its text names only the types, as in
// "expected [integer] got [string]".
class ParameterTypeException : public std::runtime_error
{
public:
  ParameterTypeException(ParameterType expected, ParameterType actual)
  : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]")
  {}
};

// The message has a separate field for each type, and its type code says which one counts. The
// getters below that read a field call check first, so a field that does not match the code is
// never returned.
class ParameterValue
{
public:
  ParameterValue();
  // Throws std::runtime_error on an unknown type code (the message came from outside).
  explicit ParameterValue(const rcl_interfaces::msg::ParameterValue & value);
  explicit ParameterValue(bool bool_value);
  // Needed beside the int64_t overload: a plain int converts equally well to bool, int64_t, float
  // and double, so ParameterValue(5) would be ambiguous without it.
  explicit ParameterValue(int int_value);
  explicit ParameterValue(int64_t int_value);
  explicit ParameterValue(float double_value);
  explicit ParameterValue(double double_value);
  explicit ParameterValue(const std::string & string_value);
  // Without this overload a string literal would become a bool, since C++ prefers the built-in
  // pointer-to-bool conversion to building a std::string.
  explicit ParameterValue(const char * string_value);
  explicit ParameterValue(const std::vector<uint8_t> & byte_array_value);
  explicit ParameterValue(const std::vector<bool> & bool_array_value);
  // Vectors do not convert by element, so std::vector<int> needs its own overload, as
  // std::vector<float> does below.
  explicit ParameterValue(const std::vector<int> & int_array_value);
  explicit ParameterValue(const std::vector<int64_t> & int_array_value);
  explicit ParameterValue(const std::vector<float> & double_array_value);
  explicit ParameterValue(const std::vector<double> & double_array_value);
  explicit ParameterValue(const std::vector<std::string> & string_array_value);
  explicit ParameterValue(ParameterType type);  // the type's zero value

  ParameterType get_type() const;
  rcl_interfaces::msg::ParameterValue to_value_msg() const;

  bool operator==(const ParameterValue & rhs) const;
  bool operator!=(const ParameterValue & rhs) const;

  // By type code.
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_BOOL, const bool &>::type
  get() const {check(type); return value_.bool_value;}
  // enable_if leaves one overload for each type code that carries a value. PARAMETER_NOT_SET has
  // none, so asking for it does not compile. The results are references into value_ and last only
  // as long as this object does.
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_INTEGER, const int64_t &>::type
  get() const {check(type); return value_.integer_value;}
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_DOUBLE, const double &>::type
  get() const {check(type); return value_.double_value;}
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_STRING, const std::string &>::type
  get() const {check(type); return value_.string_value;}
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_BYTE_ARRAY, const std::vector<uint8_t> &>::type
  get() const {check(type); return value_.byte_array_value;}
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_BOOL_ARRAY, const std::vector<bool> &>::type
  get() const {check(type); return value_.bool_array_value;}
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_INTEGER_ARRAY, const std::vector<int64_t> &>::type
  get() const {check(type); return value_.integer_array_value;}
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_DOUBLE_ARRAY, const std::vector<double> &>::type
  get() const {check(type); return value_.double_array_value;}
  template<ParameterType type>
  typename std::enable_if<type == PARAMETER_STRING_ARRAY, const std::vector<std::string> &>::type
  get() const {check(type); return value_.string_array_value;}

  // By C++ type.
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, bool>::value, const bool &>::type
  get() const {return get<PARAMETER_BOOL>();}
  // bool is also an integral type and must be excluded, or get<bool>() would match two overloads.
  // The result is the stored int64_t even for get<int>(); narrowing is left to the caller.
  template<typename T>
  typename std::enable_if<std::is_integral<std::decay_t<T>>::value &&
    !std::is_same<std::decay_t<T>, bool>::value, const int64_t &>::type
  get() const {return get<PARAMETER_INTEGER>();}
  // Only a double parameter passes: get<double>() on the integer 5 throws, with no conversion.
  // get<float>() also returns the stored double.
  template<typename T>
  typename std::enable_if<std::is_floating_point<std::decay_t<T>>::value, const double &>::type
  get() const {return get<PARAMETER_DOUBLE>();}
  // Matches std::string as well as const char *; both get the stored std::string.
  template<typename T>
  typename std::enable_if<std::is_convertible<T, std::string>::value, const std::string &>::type
  get() const {return get<PARAMETER_STRING>();}
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, std::vector<uint8_t>>::value,
    const std::vector<uint8_t> &>::type
  get() const {return get<PARAMETER_BYTE_ARRAY>();}
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, std::vector<bool>>::value,
    const std::vector<bool> &>::type
  get() const {return get<PARAMETER_BOOL_ARRAY>();}
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, std::vector<int64_t>>::value,
    const std::vector<int64_t> &>::type
  get() const {return get<PARAMETER_INTEGER_ARRAY>();}
  // Returned by value, unlike the int64_t version: the elements are stored as int64_t, so there is
  // no std::vector<int> to refer to. Each element is narrowed to int without a range check.
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, std::vector<int>>::value,
    std::vector<int>>::type
  get() const
  {
    const auto & v = get<PARAMETER_INTEGER_ARRAY>();
    return std::vector<int>(v.begin(), v.end());
  }
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, std::vector<double>>::value,
    const std::vector<double> &>::type
  get() const {return get<PARAMETER_DOUBLE_ARRAY>();}
  // Builds a new vector as the int version does; each double is converted to float and may lose
  // precision.
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, std::vector<float>>::value,
    std::vector<float>>::type
  get() const
  {
    const auto & v = get<PARAMETER_DOUBLE_ARRAY>();
    return std::vector<float>(v.begin(), v.end());
  }
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, std::vector<std::string>>::value,
    const std::vector<std::string> &>::type
  get() const {return get<PARAMETER_STRING_ARRAY>();}
  // Returns the whole value with no type check, so it also works when nothing is set.
  template<typename T>
  typename std::enable_if<std::is_same<std::decay_t<T>, ParameterValue>::value,
    const ParameterValue &>::type
  get() const {return *this;}

private:
  // Compares for an exact match, so an unset value fails for each type that get can ask for, for
  // example "expected [integer] got [not set]".
  void check(ParameterType wanted) const
  {
    if (value_.type != wanted) {
      throw ParameterTypeException(wanted, static_cast<ParameterType>(value_.type));
    }
  }

  rcl_interfaces::msg::ParameterValue value_;
};

// The value as rclcpp prints it: "true", "5", "1.500000", "[1, 2]", "not set".
std::string to_string(const ParameterValue & value);

}  // namespace rclcpp
