#include "rclcpp/parameter_service.hpp"

#include "rclcpp/detail/parameter_service_handlers.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp
{

namespace detail
{

namespace
{
using rcl_interfaces::msg::SetParametersResult;

SetParametersResult failed(const std::string & reason)
{
  SetParametersResult r;
  r.successful = false;
  r.reason = reason;
  return r;
}

// One request may name this many parameters at most: its work, and what it holds the
// executor for, stay bounded. Far above any node's own count.
constexpr std::size_t kMaxEntries = 1000;

bool oversize(std::size_t n) {return n > kMaxEntries;}

std::string oversizeReason(std::size_t n)
{
  return "too many parameters in one request: " + std::to_string(n) + " (at most " +
         std::to_string(kMaxEntries) + ")";
}
}  // namespace

void handle(NodeParameters & p, const srv::GetParameters::Request & req,
  srv::GetParameters::Response & res)
{
  if (oversize(req.names.size())) {
    return;  // no values, as for any name that cannot be answered
  }
  try {
    for (const auto & param : p.get_parameters(req.names)) {
      res.values.push_back(param.get_value_message());
    }
  } catch (const std::exception &) {
    res.values.clear();  // any undeclared or unset name: no values, as rclcpp answers
  }
}

void handle(NodeParameters & p, const srv::GetParameterTypes::Request & req,
  srv::GetParameterTypes::Response & res)
{
  if (oversize(req.names.size())) {
    return;
  }
  try {
    res.types = p.get_parameter_types(req.names);
  } catch (const std::exception &) {
    res.types.clear();
  }
}

void handle(NodeParameters & p, const srv::SetParameters::Request & req,
  srv::SetParameters::Response & res)
{
  if (oversize(req.parameters.size())) {
    res.results.assign(req.parameters.size(), failed(oversizeReason(req.parameters.size())));
    return;
  }
  // One by one, as rclcpp does (a partial result cannot be reported otherwise), but as one call
  // for the commit callbacks: a node that persists its parameters writes once per request.
  const SetParametersResult committed = p.as_one_call([&] {
      for (const auto & m : req.parameters) {
        SetParametersResult result;
        try {
          result = p.set_parameters_atomically({Parameter::from_parameter_msg(m)});
        } catch (const std::exception & e) {
          result = failed(e.what());
        }
        res.results.push_back(result);
      }
    });
  if (!committed.successful) {
    for (auto & r : res.results) {
      if (r.successful) {
        r = committed;
      }
    }
  }
}

void handle(NodeParameters & p, const srv::SetParametersAtomically::Request & req,
  srv::SetParametersAtomically::Response & res)
{
  if (oversize(req.parameters.size())) {
    res.result = failed(oversizeReason(req.parameters.size()));
    return;
  }
  try {
    std::vector<Parameter> params;
    for (const auto & m : req.parameters) {
      params.push_back(Parameter::from_parameter_msg(m));
    }
    res.result = p.set_parameters_atomically(params);
  } catch (const rclcpp::exceptions::ParameterNotDeclaredException &) {
    res.result = failed("One or more parameters were not declared before setting");
  } catch (const std::exception & e) {
    res.result = failed(e.what());
  }
}

void handle(NodeParameters & p, const srv::DescribeParameters::Request & req,
  srv::DescribeParameters::Response & res)
{
  if (oversize(req.names.size())) {
    return;
  }
  try {
    res.descriptors = p.describe_parameters(req.names);
  } catch (const std::exception &) {
    res.descriptors.clear();
  }
}

void handle(NodeParameters & p, const srv::ListParameters::Request & req,
  srv::ListParameters::Response & res)
{
  res.result = p.list_parameters(req.prefixes, req.depth);
}

}  // namespace detail

namespace
{
// A service whose callback hands the request to the handler of its type.
template<typename ServiceT>
typename Service<ServiceT>::SharedPtr serve(
  Node & node, const std::string & name, std::weak_ptr<node_interfaces::NodeParameters> weak,
  const rmw_qos_profile_t & qos)
{
  return node.create_service<ServiceT>(
    name, [weak](std::shared_ptr<typename ServiceT::Request> req,
    std::shared_ptr<typename ServiceT::Response> res) {
      if (auto p = weak.lock()) {
        detail::handle(*p, *req, *res);
      }
    }, qos);
}
}  // namespace

ParameterService::ParameterService(
  Node & node, std::shared_ptr<node_interfaces::NodeParameters> params,
  const rmw_qos_profile_t & qos)
{
  using namespace rcl_interfaces::srv;
  const std::string prefix = std::string(node.get_name()) + "/";
  get_parameters_service_ = serve<GetParameters>(node, prefix + "get_parameters", params, qos);
  get_parameter_types_service_ =
    serve<GetParameterTypes>(node, prefix + "get_parameter_types", params, qos);
  set_parameters_service_ = serve<SetParameters>(node, prefix + "set_parameters", params, qos);
  set_parameters_atomically_service_ =
    serve<SetParametersAtomically>(node, prefix + "set_parameters_atomically", params, qos);
  describe_parameters_service_ =
    serve<DescribeParameters>(node, prefix + "describe_parameters", params, qos);
  list_parameters_service_ = serve<ListParameters>(node, prefix + "list_parameters", params, qos);
}

}  // namespace rclcpp
