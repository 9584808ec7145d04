#ifndef RCLCPP__DETAIL__QOS_HPP_
#define RCLCPP__DETAIL__QOS_HPP_

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "rmw/types.h"

namespace rclcpp
{
namespace detail
{

// ROS QoS onto Fast DDS QoS as rmw_fastrtps maps it, plus the settings every ROS endpoint
// gets here (no data sharing, reallocating payload pools, 100 ms reliable heartbeat).
eprosima::fastdds::dds::DataWriterQos writer_qos(const rmw_qos_profile_t & profile);
eprosima::fastdds::dds::DataReaderQos reader_qos(const rmw_qos_profile_t & profile);

// Back from Fast DDS QoS, for get_actual_qos().
rmw_qos_profile_t profile_from(const eprosima::fastdds::dds::DataWriterQos & qos);
rmw_qos_profile_t profile_from(const eprosima::fastdds::dds::DataReaderQos & qos);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__QOS_HPP_
