// The parameter services' answers, apart from the transport (so they can be fuzzed).
// None of them throws: bad requests get empty or failed answers, as rclcpp gives them.
#ifndef RCLCPP__DETAIL__PARAMETER_SERVICE_HANDLERS_HPP_
#define RCLCPP__DETAIL__PARAMETER_SERVICE_HANDLERS_HPP_

#include <rcl_interfaces/srv/describe_parameters.hpp>
#include <rcl_interfaces/srv/get_parameter_types.hpp>
#include <rcl_interfaces/srv/get_parameters.hpp>
#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters_atomically.hpp>

#include "rclcpp/node_interfaces/node_parameters.hpp"

namespace rclcpp
{
namespace detail
{

using node_interfaces::NodeParameters;
namespace srv = rcl_interfaces::srv;

void handle(NodeParameters & p, const srv::GetParameters::Request & req,
  srv::GetParameters::Response & res);
void handle(NodeParameters & p, const srv::GetParameterTypes::Request & req,
  srv::GetParameterTypes::Response & res);
void handle(NodeParameters & p, const srv::SetParameters::Request & req,
  srv::SetParameters::Response & res);
void handle(NodeParameters & p, const srv::SetParametersAtomically::Request & req,
  srv::SetParametersAtomically::Response & res);
void handle(NodeParameters & p, const srv::DescribeParameters::Request & req,
  srv::DescribeParameters::Response & res);
void handle(NodeParameters & p, const srv::ListParameters::Request & req,
  srv::ListParameters::Response & res);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__PARAMETER_SERVICE_HANDLERS_HPP_
