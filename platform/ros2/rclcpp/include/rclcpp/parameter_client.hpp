// Clients of another node's parameter services (or this node's own).
#ifndef RCLCPP__PARAMETER_CLIENT_HPP_
#define RCLCPP__PARAMETER_CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <rcl_interfaces/msg/parameter_event.hpp>
#include <rcl_interfaces/srv/describe_parameters.hpp>
#include <rcl_interfaces/srv/get_parameter_types.hpp>
#include <rcl_interfaces/srv/get_parameters.hpp>
#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters_atomically.hpp>

#include "rclcpp/executors.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp
{

// Holds one service client for each kind of parameter request. A request call hands back a shared
// future, and an optional callback receives a future of the same type. The request calls take no
// timeout; SyncParametersClient adds the waiting on top.
class AsyncParametersClient
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(AsyncParametersClient)

  // remote_node_name: fully qualified or relative to the node's namespace; empty: the node itself.
  AsyncParametersClient(
    rclcpp::Node::SharedPtr node, const std::string & remote_node_name = "",
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_parameters);

  std::shared_future<std::vector<rclcpp::Parameter>> get_parameters(
    const std::vector<std::string> & names,
    std::function<void(std::shared_future<std::vector<rclcpp::Parameter>>)> callback = nullptr);
  std::shared_future<std::vector<rclcpp::ParameterType>> get_parameter_types(
    const std::vector<std::string> & names,
    std::function<void(std::shared_future<std::vector<rclcpp::ParameterType>>)> callback = nullptr);
  std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>> describe_parameters(
    const std::vector<std::string> & names,
    std::function<void(std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>>)>
    callback = nullptr);
  std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>> set_parameters(
    const std::vector<rclcpp::Parameter> & parameters,
    std::function<void(std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>>)>
    callback = nullptr);
  std::shared_future<rcl_interfaces::msg::SetParametersResult> set_parameters_atomically(
    const std::vector<rclcpp::Parameter> & parameters,
    std::function<void(std::shared_future<rcl_interfaces::msg::SetParametersResult>)> callback =
    nullptr);
  std::shared_future<rcl_interfaces::msg::ListParametersResult> list_parameters(
    const std::vector<std::string> & prefixes, uint64_t depth,
    std::function<void(std::shared_future<rcl_interfaces::msg::ListParametersResult>)> callback =
    nullptr);

  // The leading slash makes the topic absolute, so the node's namespace does not apply.
  // remote_node_name_ plays no part either: events of other nodes on the topic arrive too, and the
  // callback has to look at the event's node field. Keep the returned pointer, because the
  // subscription ends when its last owner lets go.
  template<typename CallbackT>
  typename rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>::SharedPtr
  on_parameter_event(CallbackT && callback)
  {
    return node_->create_subscription<rcl_interfaces::msg::ParameterEvent>(
      "/parameter_events", rclcpp::ParameterEventsQoS(), std::forward<CallbackT>(callback));
  }

  bool service_is_ready() const;
  // The default of -1 counts in the caller's unit and stays negative after the cast: -1 ms becomes
  // -1000000 ns. By rclcpp convention a negative timeout means no time limit.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait_for_service_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  rclcpp::Node::SharedPtr get_node() const {return node_;}
  const std::string & get_remote_node_name() const {return remote_node_name_;}

private:
  // Takes one fixed duration type, so the template above stays a thin wrapper and the waiting
  // itself need not be a template.
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);

  // Shared ownership: the node lives at least as long as this client.
  rclcpp::Node::SharedPtr node_;
  std::string remote_node_name_;
  Client<rcl_interfaces::srv::GetParameters>::SharedPtr get_parameters_client_;
  Client<rcl_interfaces::srv::GetParameterTypes>::SharedPtr get_parameter_types_client_;
  Client<rcl_interfaces::srv::SetParameters>::SharedPtr set_parameters_client_;
  Client<rcl_interfaces::srv::SetParametersAtomically>::SharedPtr set_parameters_atomically_client_;
  Client<rcl_interfaces::srv::ListParameters>::SharedPtr list_parameters_client_;
  Client<rcl_interfaces::srv::DescribeParameters>::SharedPtr describe_parameters_client_;
};

// Blocking calls: each spins the node until the answer comes (or the timeout passes, giving an
// empty result). When the node is already spun by another executor, it waits for that one.
class SyncParametersClient
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(SyncParametersClient)

  SyncParametersClient(
    rclcpp::Node::SharedPtr node, const std::string & remote_node_name = "",
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_parameters);

  // An empty vector can mean that the timeout passed, so check the size before indexing the
  // result.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<rclcpp::Parameter> get_parameters(
    const std::vector<std::string> & parameter_names,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->get_parameters(parameter_names), to_ns(timeout));
  }

  bool has_parameter(const std::string & parameter_name);

  // Falls back to default_value when there is no answer or the parameter has no value. A parameter
  // of another type is not covered by the default: get_value then throws
  // InvalidParameterTypeException. There is no timeout argument, so the request runs with the
  // default of -1.
  template<typename T>
  T get_parameter(const std::string & parameter_name, const T & default_value)
  {
    auto params = get_parameters({parameter_name});
    // The empty test has to come first, because params[0] does not exist in an empty answer.
    if (params.empty() || params[0].get_type() == rclcpp::PARAMETER_NOT_SET) {
      return default_value;
    }
    // get_value<T> gives const int64_t & for each integer T but bool, and const double & for
    // float, so the cast brings the value back to T. No range check is made: T must be wide enough
    // for the stored number.
    return static_cast<T>(params[0].get_value<T>());
  }

  // For parameters that must exist: a missing answer and an unset value both throw
  // std::runtime_error with the same text, so the caller cannot tell the two apart.
  template<typename T>
  T get_parameter(const std::string & parameter_name)
  {
    auto params = get_parameters({parameter_name});
    if (params.empty() || params[0].get_type() == rclcpp::PARAMETER_NOT_SET) {
      throw std::runtime_error("Parameter '" + parameter_name + "' is not set");
    }
    return static_cast<T>(params[0].get_value<T>());
  }

  template<typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
    const std::vector<std::string> & parameter_names,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->describe_parameters(parameter_names), to_ns(timeout));
  }

  // A timeout gives an empty vector, which differs from an entry of PARAMETER_NOT_SET in an answer
  // that did arrive.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<rclcpp::ParameterType> get_parameter_types(
    const std::vector<std::string> & parameter_names,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->get_parameter_types(parameter_names), to_ns(timeout));
  }

  // An empty vector after a timeout carries no failed entry, so a loop that only looks for
  // failures would take it for success. Compare its size with that of parameters.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
    const std::vector<rclcpp::Parameter> & parameters,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->set_parameters(parameters), to_ns(timeout));
  }

  // On a timeout the result is a default message, whose successful field is false and whose reason
  // is empty. It does not prove that the values were left alone: the remote node may still carry
  // out a request already sent.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
    const std::vector<rclcpp::Parameter> & parameters,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->set_parameters_atomically(parameters), to_ns(timeout));
  }

  // On a timeout the result has no names and no prefixes, just like an answer in which nothing
  // matched.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  rcl_interfaces::msg::ListParametersResult list_parameters(
    const std::vector<std::string> & parameter_prefixes, uint64_t depth,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->list_parameters(parameter_prefixes, depth), to_ns(timeout));
  }

  template<typename CallbackT>
  typename rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>::SharedPtr
  on_parameter_event(CallbackT && callback)
  {
    return async_->on_parameter_event(std::forward<CallbackT>(callback));
  }

  bool service_is_ready() const {return async_->service_is_ready();}
  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return async_->wait_for_service(timeout);
  }

private:
  // Brings durations of any unit to nanoseconds, so that wait is a template over the result type
  // alone. The sign survives: -1 s becomes -1000000000 ns.
  template<typename RepT, typename RatioT>
  static std::chrono::nanoseconds to_ns(std::chrono::duration<RepT, RatioT> d)
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }

  // Spins until the future is ready; a default value on timeout or shutdown.
  template<typename T>
  T wait(std::shared_future<T> future, std::chrono::nanoseconds timeout)
  {
    // The lambda hides the future's type, so one non-template spin_until_ready serves all result
    // types. That function picks t for each check; a t of zero only polls. The lambda holds future
    // by reference and must not be kept after the call.
    if (spin_until_ready(
        [&future](std::chrono::nanoseconds t) {
          return future.wait_for(t) == std::future_status::ready;
        }, timeout))
    {
      // Does not block, as the future is ready by now. If the future holds an exception, it is
      // thrown here to the caller.
      return future.get();
    }
    // Every result type used with wait therefore needs a default constructor: vectors come back
    // empty, messages with their default fields.
    return T();
  }
  bool spin_until_ready(
    const std::function<bool(std::chrono::nanoseconds)> & ready, std::chrono::nanoseconds timeout);

  // The node to spin while waiting. async_ sends the requests and holds the service clients.
  rclcpp::Node::SharedPtr node_;
  AsyncParametersClient::SharedPtr async_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_CLIENT_HPP_
