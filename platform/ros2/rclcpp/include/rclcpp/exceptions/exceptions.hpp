/*
 * Defines exception types on two standard branches: bad names and arguments derive from
 * std::invalid_argument, the rest from std::runtime_error, so a handler for one branch misses the
 * other. The name errors share a base that builds the message and keeps its parts for handlers to
 * read.
 */
#ifndef RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_
#define RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rclcpp
{
namespace exceptions
{

// A name failed validation; what() points at the offending character.
class NameValidationError : public std::invalid_argument
{
public:
  // None of the three strings may be null, since std::string members are built from them. They are
  // copied, so the caller's buffers need not outlive the exception.
  NameValidationError(
    const char * name_type_, const char * name_, const char * error_msg_, size_t invalid_index_)
  : std::invalid_argument(format_error(name_type_, name_, error_msg_, invalid_index_)),
    name_type(name_type_), name(name_), error_msg(error_msg_), invalid_index(invalid_index_)
  {}

  // Static because it runs to initialise the base class, before the fields below exist; it can use
  // only its arguments.
  static std::string format_error(
    const char * name_type, const char * name, const char * error_msg, size_t invalid_index);

  const std::string name_type;
  const std::string name;
  const std::string error_msg;
  const size_t invalid_index;
};

class InvalidNodeNameError : public NameValidationError
{
public:
  InvalidNodeNameError(const char * node_name, const char * error_msg, size_t invalid_index)
  : NameValidationError("node name", node_name, error_msg, invalid_index) {}
};

class InvalidNamespaceError : public NameValidationError
{
public:
  InvalidNamespaceError(const char * namespace_, const char * error_msg, size_t invalid_index)
  : NameValidationError("namespace", namespace_, error_msg, invalid_index) {}
};

class InvalidTopicNameError : public NameValidationError
{
public:
  InvalidTopicNameError(const char * topic_name, const char * error_msg, size_t invalid_index)
  : NameValidationError("topic name", topic_name, error_msg, invalid_index) {}
};

class InvalidServiceNameError : public NameValidationError
{
public:
  InvalidServiceNameError(const char * service_name, const char * error_msg, size_t invalid_index)
  : NameValidationError("service name", service_name, error_msg, invalid_index) {}
};

// A failure inside the middleware layer.
class RCLError : public std::runtime_error
{
public:
  explicit RCLError(const std::string & message)
  : std::runtime_error(message) {}
};

class RCLInvalidArgument : public std::invalid_argument
{
public:
  explicit RCLInvalidArgument(const std::string & message)
  : std::invalid_argument(message) {}
};

// The ROS command line (of rclcpp::init or of NodeOptions) was refused.
class RCLInvalidROSArgsError : public std::runtime_error
{
public:
  explicit RCLInvalidROSArgsError(const std::string & message)
  : std::runtime_error(message) {}
};

// Arguments inside --ros-args that no ROS flag takes.
class UnknownROSArgsError : public std::runtime_error
{
public:
  // The base is initialised before the member, so join reads the list while it is intact; only
  // then are its contents moved out of the caller's vector.
  explicit UnknownROSArgsError(std::vector<std::string> && unknown_ros_args_in)
  : std::runtime_error("found unknown ROS arguments: '" + join(unknown_ros_args_in) + "'"),
    unknown_ros_args(std::move(unknown_ros_args_in)) {}

  const std::vector<std::string> unknown_ros_args;

private:
  static std::string join(const std::vector<std::string> & args)
  {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
      // Puts quotes and comma between entries only; the constructor supplies the outermost pair.
      // Entries a and b give a', 'b here and 'a', 'b' in the message.
      out += (i ? "', '" : "") + args[i];
    }
    return out;
  }
};

// The inherited constructors keep the access they have in std::runtime_error, so they stay
// callable although the using line sits in a private section.
class InvalidQosOverridesException : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

class UnknownTypeError : public std::runtime_error
{
  using std::runtime_error::runtime_error;
};

}  // namespace exceptions
}  // namespace rclcpp

#endif  // RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_
