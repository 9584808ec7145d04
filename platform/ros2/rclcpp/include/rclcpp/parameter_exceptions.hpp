// The exceptions rclcpp throws from its parameter calls.
#pragma once

#include <stdexcept>
#include <string>

namespace rclcpp
{
namespace exceptions
{

// The inherited constructors stay public although the using line sits in the private part, because
// they keep the access they have in std::runtime_error. The thrower supplies the whole message.
class InvalidParametersException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class InvalidParameterValueException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// Parameter::get_value<T> throws this in place of ParameterTypeException, which knows the two
// types but not the parameter. It is not derived from that class, so a handler for one does not
// catch the other.
class InvalidParameterTypeException : public std::runtime_error
{
public:
  InvalidParameterTypeException(const std::string & name, const std::string & message)
  : std::runtime_error("parameter '" + name + "' has invalid type: " + message)
  {}
};

class UninitializedStaticallyTypedParameterException : public std::runtime_error
{
public:
  explicit UninitializedStaticallyTypedParameterException(const std::string & name)
  : std::runtime_error("Statically typed parameter '" + name + "' must be initialized.")
  {}
};

class ParameterAlreadyDeclaredException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class ParameterNotDeclaredException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class ParameterImmutableException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class ParameterModifiedInCallbackException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// Takes the bare parameter name, not a finished message: "x" gives "parameter 'x' is not
// initialized".
class ParameterUninitializedException : public std::runtime_error
{
public:
  explicit ParameterUninitializedException(const std::string & name)
  : std::runtime_error("parameter '" + name + "' is not initialized")
  {}
};

}  // namespace exceptions
}  // namespace rclcpp
