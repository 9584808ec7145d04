// The six parameter services rclcpp gives every node, under "<node>/<service>".
#ifndef RCLCPP__PARAMETER_SERVICE_HPP_
#define RCLCPP__PARAMETER_SERVICE_HPP_

#include <memory>
#include <string>

#include <rcl_interfaces/srv/describe_parameters.hpp>
#include <rcl_interfaces/srv/get_parameter_types.hpp>
#include <rcl_interfaces/srv/get_parameters.hpp>
#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters_atomically.hpp>

#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"
#include "rclcpp/service.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

class Node;

class ParameterService
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(ParameterService)

  // Requests that name undeclared parameters or carry malformed values get an empty or failed
  // answer; nothing from the network can throw out of these callbacks.
  ParameterService(
    Node & node, std::shared_ptr<node_interfaces::NodeParameters> parameters,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_parameters);

private:
  Service<rcl_interfaces::srv::GetParameters>::SharedPtr get_parameters_service_;
  Service<rcl_interfaces::srv::GetParameterTypes>::SharedPtr get_parameter_types_service_;
  Service<rcl_interfaces::srv::SetParameters>::SharedPtr set_parameters_service_;
  Service<rcl_interfaces::srv::SetParametersAtomically>::SharedPtr
    set_parameters_atomically_service_;
  Service<rcl_interfaces::srv::DescribeParameters>::SharedPtr describe_parameters_service_;
  Service<rcl_interfaces::srv::ListParameters>::SharedPtr list_parameters_service_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_SERVICE_HPP_
