// Parameter overrides from --ros-args (-p, --params-file) and NodeOptions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <rclcpp/detail/arguments.hpp>
#include <rclcpp/parameter.hpp>

namespace rclcpp
{
namespace detail
{

// Types a command-line or YAML value the way rcl does: quoted -> string; true/false, yes/no,
// on/off (three casings) -> bool; strtoll base 0 -> integer; strtod and .inf/.nan -> double;
// anything else -> string. "[a, b]" gives an array of one element type.
// Throws std::invalid_argument for mixed or nested sequences and unparsable YAML.
ParameterValue parse_parameter_value(const std::string & text);

// Reads a parameters file as the overrides do; throws on a file that cannot be read or used.
void read_params_file(const std::string & path);

// Global arguments (may be null) first, then the node's own, then NodeOptions' overrides; later
// wins. Rules for "/**" and for node_fqn apply (in that order).
std::map<std::string, ParameterValue> resolve_parameter_overrides(
  const std::string & node_fqn,
  const std::vector<Parameter> & parameter_overrides,
  const Arguments & local_args,
  const Arguments * global_args);

// The same from unparsed command lines. Global arguments first, then the node's own, then NodeOptions' overrides; later wins.
// Within the arguments, only the --ros-args sections count; rules for "/**" and for node_fqn
// apply (in that order).
std::map<std::string, ParameterValue> resolve_parameter_overrides(
  const std::string & node_fqn,
  const std::vector<Parameter> & parameter_overrides,
  const std::vector<std::string> & local_args,
  const std::vector<std::string> & global_args);

}  // namespace detail
}  // namespace rclcpp
