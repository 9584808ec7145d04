// A node's parameter store with rclcpp's declare/set semantics. It knows nothing of DDS:
// the node hands it a clock and an event sink (the /parameter_events publisher).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <builtin_interfaces/msg/time.hpp>
#include <rcl_interfaces/msg/list_parameters_result.hpp>
#include <rcl_interfaces/msg/parameter_descriptor.hpp>
#include <rcl_interfaces/msg/parameter_event.hpp>
#include <rcl_interfaces/msg/set_parameters_result.hpp>
#include <rclcpp/parameter.hpp>

namespace rclcpp
{
namespace node_interfaces
{

struct ParameterInfo
{
  rclcpp::ParameterValue value;
  rcl_interfaces::msg::ParameterDescriptor descriptor;
};

struct OnSetParametersCallbackHandle
{
  using SharedPtr = std::shared_ptr<OnSetParametersCallbackHandle>;
  using WeakPtr = std::weak_ptr<OnSetParametersCallbackHandle>;
  using OnSetParametersCallbackType =
    std::function<rcl_interfaces::msg::SetParametersResult(const std::vector<rclcpp::Parameter> &)>;
  using OnParametersSetCallbackType = OnSetParametersCallbackType;

  OnSetParametersCallbackType callback;
};

// Not in rclcpp: see NodeParameters::add_on_parameters_commit_callback.
struct OnParametersCommitCallbackHandle
{
  using SharedPtr = std::shared_ptr<OnParametersCommitCallbackHandle>;
  using WeakPtr = std::weak_ptr<OnParametersCommitCallbackHandle>;
  using OnParametersCommitCallbackType =
    std::function<rcl_interfaces::msg::SetParametersResult(const std::vector<rclcpp::Parameter> &)>;

  OnParametersCommitCallbackType callback;
};

class NodeParameters
{
public:
  using SharedPtr = std::shared_ptr<NodeParameters>;
  using OnParametersSetCallbackType = OnSetParametersCallbackHandle::OnSetParametersCallbackType;
  using EventSink = std::function<void(const rcl_interfaces::msg::ParameterEvent &)>;
  using Clock = std::function<builtin_interfaces::msg::Time()>;

  // overrides: already resolved (command line, then NodeOptions), by parameter name.
  NodeParameters(
    const std::string & node_fqn,
    const std::map<std::string, rclcpp::ParameterValue> & overrides,
    bool allow_undeclared_parameters,
    bool automatically_declare_parameters_from_overrides);

  // The sink runs with the parameter lock held, after each accepted change.
  void set_event_sink(EventSink sink, Clock clock);

  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name,
    const rclcpp::ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);
  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name,
    rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);
  void undeclare_parameter(const std::string & name);
  bool has_parameter(const std::string & name) const;

  std::vector<rcl_interfaces::msg::SetParametersResult>
  set_parameters(const std::vector<rclcpp::Parameter> & parameters);
  rcl_interfaces::msg::SetParametersResult
  set_parameters_atomically(const std::vector<rclcpp::Parameter> & parameters);

  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string> & names) const;
  rclcpp::Parameter get_parameter(const std::string & name) const;
  bool get_parameter(const std::string & name, rclcpp::Parameter & parameter) const;
  bool get_parameters_by_prefix(
    const std::string & prefix, std::map<std::string, rclcpp::Parameter> & parameters) const;

  std::vector<rcl_interfaces::msg::ParameterDescriptor>
  describe_parameters(const std::vector<std::string> & names) const;
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string> & names) const;
  rcl_interfaces::msg::ListParametersResult
  list_parameters(const std::vector<std::string> & prefixes, uint64_t depth) const;

  OnSetParametersCallbackHandle::SharedPtr
  add_on_set_parameters_callback(OnParametersSetCallbackType callback);
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * const handler);

  // Not in rclcpp. A commit callback runs once at the end of each set call (set_parameter,
  // set_parameters, set_parameters_atomically; a SetParameters request is one call) with the
  // parameters the call changed, in order, and only when it changed any. Durable work that an
  // on-set callback would repeat per entry (rewriting a file) belongs here. A failed result
  // undoes the whole call: every value it changed is restored, no event is published, and each
  // of its results that had succeeded fails with that reason.
  OnParametersCommitCallbackHandle::SharedPtr
  add_on_parameters_commit_callback(OnParametersCommitCallbackHandle::OnParametersCommitCallbackType callback);
  void remove_on_parameters_commit_callback(const OnParametersCommitCallbackHandle * const handler);

  // Not in rclcpp: the sets made by fn are one call for the commit callbacks. Returns the commit
  // result; on failure the changes are already undone. The parameter service answers each
  // SetParameters request this way.
  rcl_interfaces::msg::SetParametersResult as_one_call(const std::function<void()> & fn);

  const std::map<std::string, rclcpp::ParameterValue> & get_parameter_overrides() const;

private:
  using CallbacksContainer = std::list<OnSetParametersCallbackHandle::WeakPtr>;

  const rclcpp::ParameterValue & declare_common(
    const std::string & name, rclcpp::ParameterType type,
    const rclcpp::ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor, bool ignore_override);
  void publish(rcl_interfaces::msg::ParameterEvent & event);
  rcl_interfaces::msg::SetParametersResult
  set_parameters_atomically_locked(const std::vector<rclcpp::Parameter> & parameters);

  // What one set call has done so far, so that a failed commit can undo it.
  struct Call
  {
    std::map<std::string, std::optional<ParameterInfo>> before;
    std::vector<rclcpp::Parameter> changed;
    std::vector<rcl_interfaces::msg::ParameterEvent> events;
  };
  rcl_interfaces::msg::SetParametersResult commit(Call & call);

  mutable std::recursive_mutex mutex_;
  // False while a set/declare is running: callbacks must not change parameters.
  bool parameter_modification_enabled_ = true;
  const std::string combined_name_;
  std::map<std::string, rclcpp::ParameterValue> parameter_overrides_;
  std::map<std::string, ParameterInfo> parameters_;
  CallbacksContainer on_parameters_set_callback_container_;
  std::list<OnParametersCommitCallbackHandle::WeakPtr> on_parameters_commit_callback_container_;
  Call * call_ = nullptr;  // the set call under way, if any
  const bool allow_undeclared_;
  EventSink event_sink_;
  Clock clock_;
};

}  // namespace node_interfaces
}  // namespace rclcpp
