#ifndef RCLCPP__DETAIL__NAMES_HPP_
#define RCLCPP__DETAIL__NAMES_HPP_

#include <cstddef>
#include <optional>
#include <string>

namespace rclcpp
{
namespace detail
{

// Why a name is invalid and where; nullopt when it is valid.
struct NameError
{
  std::string reason;
  size_t index;
};

std::optional<NameError> validate_node_name(const std::string & name);
// The namespace as given to the node (already made absolute).
std::optional<NameError> validate_namespace(const std::string & namespace_);
// A security enclave ("context name ..." reasons).
std::optional<NameError> validate_enclave_name(const std::string & enclave);
// A user-given topic or service name before expansion ("topic name ..." reasons).
std::optional<NameError> validate_topic_name(const std::string & name);
// An expanded, fully qualified topic or service name.
std::optional<NameError> validate_full_topic_name(const std::string & name);
// An expanded service name: a full topic name whose request topic "rq" + name + "Request"
// still fits the 251 characters that a DDS discovery message carries for a topic name. A
// longer one is dropped by every peer: the service would exist but nobody could find it.
std::optional<NameError> validate_full_service_name(const std::string & name);

// "rt/" + name, the DDS topic of a ROS topic ("rq/", "rr/" for services).
inline std::string dds_topic_name(const char * prefix, const std::string & fq_name)
{
  return std::string(prefix) + fq_name;
}

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__NAMES_HPP_
