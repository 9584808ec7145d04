#include "rclcpp/parameter_service.hpp"

#include "rclcpp/node.hpp"

namespace rclcpp
{

namespace
{
using rcl_interfaces::msg::SetParametersResult;

std::vector<Parameter> from_msgs(const std::vector<rcl_interfaces::msg::Parameter> & msgs)
{
  std::vector<Parameter> out;
  out.reserve(msgs.size());
  for (const auto & m : msgs) {
    out.push_back(Parameter::from_parameter_msg(m));
  }
  return out;
}

SetParametersResult failed(const std::string & reason)
{
  SetParametersResult r;
  r.successful = false;
  r.reason = reason;
  return r;
}
}  // namespace

ParameterService::ParameterService(
  Node & node, std::shared_ptr<node_interfaces::NodeParameters> params,
  const rmw_qos_profile_t & qos)
{
  using namespace rcl_interfaces::srv;
  const std::string prefix = std::string(node.get_name()) + "/";
  std::weak_ptr<node_interfaces::NodeParameters> weak = params;

  get_parameters_service_ = node.create_service<GetParameters>(
    prefix + "get_parameters",
    [weak](std::shared_ptr<GetParameters::Request> req, std::shared_ptr<GetParameters::Response> res) {
      auto p = weak.lock();
      try {
        for (const auto & param : p->get_parameters(req->names)) {
          res->values.push_back(param.get_value_message());
        }
      } catch (const std::exception &) {
        res->values.clear();  // any undeclared or unset name: no values, as rclcpp answers
      }
    }, qos);

  get_parameter_types_service_ = node.create_service<GetParameterTypes>(
    prefix + "get_parameter_types",
    [weak](std::shared_ptr<GetParameterTypes::Request> req,
    std::shared_ptr<GetParameterTypes::Response> res) {
      auto p = weak.lock();
      try {
        res->types = p->get_parameter_types(req->names);
      } catch (const std::exception &) {
        res->types.clear();
      }
    }, qos);

  set_parameters_service_ = node.create_service<SetParameters>(
    prefix + "set_parameters",
    [weak](std::shared_ptr<SetParameters::Request> req, std::shared_ptr<SetParameters::Response> res) {
      auto p = weak.lock();
      // One by one: a partial result cannot be reported otherwise.
      for (const auto & m : req->parameters) {
        SetParametersResult result;
        try {
          result = p->set_parameters_atomically({Parameter::from_parameter_msg(m)});
        } catch (const std::exception & e) {
          result = failed(e.what());
        }
        res->results.push_back(result);
      }
    }, qos);

  set_parameters_atomically_service_ = node.create_service<SetParametersAtomically>(
    prefix + "set_parameters_atomically",
    [weak](std::shared_ptr<SetParametersAtomically::Request> req,
    std::shared_ptr<SetParametersAtomically::Response> res) {
      auto p = weak.lock();
      try {
        res->result = p->set_parameters_atomically(from_msgs(req->parameters));
      } catch (const rclcpp::exceptions::ParameterNotDeclaredException &) {
        res->result = failed("One or more parameters were not declared before setting");
      } catch (const std::exception & e) {
        res->result = failed(e.what());
      }
    }, qos);

  describe_parameters_service_ = node.create_service<DescribeParameters>(
    prefix + "describe_parameters",
    [weak](std::shared_ptr<DescribeParameters::Request> req,
    std::shared_ptr<DescribeParameters::Response> res) {
      auto p = weak.lock();
      try {
        res->descriptors = p->describe_parameters(req->names);
      } catch (const std::exception &) {
        res->descriptors.clear();
      }
    }, qos);

  list_parameters_service_ = node.create_service<ListParameters>(
    prefix + "list_parameters",
    [weak](std::shared_ptr<ListParameters::Request> req,
    std::shared_ptr<ListParameters::Response> res) {
      auto p = weak.lock();
      res->result = p->list_parameters(req->prefixes, req->depth);
    }, qos);
}

}  // namespace rclcpp
