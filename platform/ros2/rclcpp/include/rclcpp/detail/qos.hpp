#ifndef RCLCPP__DETAIL__QOS_HPP_
#define RCLCPP__DETAIL__QOS_HPP_

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <string>

#include "rmw/types.h"

namespace rclcpp
{
namespace detail
{

// ROS QoS onto Fast DDS QoS as rmw_fastrtps maps it, plus the settings every ROS endpoint
// gets here (no data sharing, reallocating payload pools, 100 ms reliable heartbeat).
eprosima::fastdds::dds::DataWriterQos writer_qos(const rmw_qos_profile_t & profile);
eprosima::fastdds::dds::DataReaderQos reader_qos(const rmw_qos_profile_t & profile);

// The policy a Fast DDS incompatible-QoS status names, as rmw_fastrtps reports it.
rmw_qos_policy_kind_t qos_policy_kind(eprosima::fastdds::dds::QosPolicyId_t id);

// rclcpp's default incompatible-QoS handlers: one warning on the entity's node logger for each
// endpoint met whose QoS cannot match. Called on a Fast DDS thread.
void warn_incompatible_publisher(
  const std::string & logger, const std::string & topic, eprosima::fastdds::dds::QosPolicyId_t id);
void warn_incompatible_subscription(
  const std::string & logger, const std::string & topic, eprosima::fastdds::dds::QosPolicyId_t id);

// Back from Fast DDS QoS, for get_actual_qos().
rmw_qos_profile_t profile_from(const eprosima::fastdds::dds::DataWriterQos & qos);
rmw_qos_profile_t profile_from(const eprosima::fastdds::dds::DataReaderQos & qos);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__QOS_HPP_
