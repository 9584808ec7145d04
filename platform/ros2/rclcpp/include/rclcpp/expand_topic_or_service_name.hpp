#ifndef RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_
#define RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_

#include <string>

namespace rclcpp
{

// Expands a relative, private (~) or absolute name with {node}/{ns} substitutions to a fully
// qualified name and validates it, throwing InvalidTopicNameError (or InvalidServiceNameError
// when is_service) on a bad name, as ROS 2 does before anything reaches the middleware.
std::string expand_topic_or_service_name(
  const std::string & name, const std::string & node_name, const std::string & namespace_,
  bool is_service = false);

}  // namespace rclcpp

#endif  // RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_
