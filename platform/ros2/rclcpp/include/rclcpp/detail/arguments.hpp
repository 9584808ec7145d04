#ifndef RCLCPP__DETAIL__ARGUMENTS_HPP_
#define RCLCPP__DETAIL__ARGUMENTS_HPP_

// The ROS command line (--ros-args ... [--]) parsed the way rcl parses it: the same grammar,
// the same refusals and the same error texts.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rclcpp
{
namespace detail
{

enum RemapType : unsigned
{
  kTopicRemap = 1u,
  kServiceRemap = 2u,
  kNodeNameRemap = 4u,
  kNamespaceRemap = 8u,
};

struct RemapRule
{
  unsigned type = 0;
  std::optional<std::string> node_name;  // "node:" prefix: the rule applies to that node only
  std::string match;  // topic and service rules
  std::string replacement;
};

struct Arguments
{
  std::vector<RemapRule> remap_rules;
  // -p rules and --params-file paths in command-line order; later ones win.
  struct ParameterSource
  {
    bool is_file;
    std::string text;  // the rule "[node:]name:=value" or the file path
  };
  std::vector<ParameterSource> parameter_sources;
  int default_log_level = 0;  // RCUTILS_LOG_SEVERITY_UNSET
  std::vector<std::pair<std::string, int>> logger_levels;
  std::optional<std::string> log_config_file;
  std::optional<std::string> enclave;
  bool log_stdout_disabled = false;
  bool log_rosout_disabled = false;
  bool log_ext_lib_disabled = false;
  std::vector<std::string> unparsed_ros_args;  // unknown arguments inside --ros-args
  std::vector<std::string> unparsed_args;  // everything outside, minus old-style remap rules
};

// Throws ArgumentsError (what(): rcl's message) for an argument rcl refuses.
Arguments parse_arguments(const std::vector<std::string> & args);

class ArgumentsError : public std::exception
{
public:
  explicit ArgumentsError(std::string message)
  : message_(std::move(message)) {}
  const char * what() const noexcept override {return message_.c_str();}

private:
  std::string message_;
};

// The node name / namespace after the first matching __node / __ns rule of the local arguments,
// else of the global ones (global may be null); nullopt when none matches. The namespace rule
// is looked up with the already remapped node name, as rcl does.
std::optional<std::string> remap_node_name(
  const Arguments & local, const Arguments * global, const std::string & node_name);
std::optional<std::string> remap_namespace(
  const Arguments & local, const Arguments * global, const std::string & node_name);

// A fully qualified topic (or service) name after the first matching rule, local first;
// the rule's match and replacement are expanded for the node.
std::optional<std::string> remap_name(
  const Arguments & local, const Arguments * global, bool is_service,
  const std::string & expanded_name, const std::string & node_name,
  const std::string & node_namespace);

// Applies the global arguments' log levels and log output switches; process-wide, as in rcl.
void configure_logging(const Arguments & global);
bool logging_rosout_enabled();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ARGUMENTS_HPP_
