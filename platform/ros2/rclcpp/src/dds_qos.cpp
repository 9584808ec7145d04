// ROS QoS profile -> Fast DDS entity QoS, following rmw_fastrtps.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "rclcpp/detail/qos.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp
{
namespace detail
{
namespace
{

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;

bool is_unspecified(const rmw_time_t & t) {return t.sec == 0 && t.nsec == 0;}

// Seconds beyond 2147483647 do not fit the signed 32 bits of Duration_t and become infinite. So
// 3000000000 s, and the ROS value for infinity with its 9223372036 s, both give c_TimeInfinite
// instead of a negative duration.
Duration_t to_dds(const rmw_time_t & t)
{
  if (t.sec >= 9223372036ULL || t.sec > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return eprosima::fastrtps::c_TimeInfinite;
  }
  return Duration_t(static_cast<int32_t>(t.sec), static_cast<uint32_t>(t.nsec));
}

// Infinity is written as 9223372036 s and 854775807 ns, the largest signed 64-bit count of
// nanoseconds. to_dds() reads that value as infinite again, so a profile keeps it on the way to
// DDS and back.
rmw_time_t from_dds(const Duration_t & d)
{
  if (d == eprosima::fastrtps::c_TimeInfinite) {
    return rmw_time_t{9223372036ULL, 854775807ULL};
  }
  return rmw_time_t{static_cast<uint64_t>(d.seconds), static_cast<uint64_t>(d.nanosec)};
}

// Serves writers and readers alike, as both QoS types have these accessors. A policy whose kind is
// not handled in the switches, the system default included, keeps what q already holds, so the
// caller has to start q from the DDS defaults.
template<typename QosT>
void fill_common(const rmw_qos_profile_t & p, QosT & q)
{
  switch (p.history) {
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST: q.history().kind = KEEP_LAST_HISTORY_QOS; break;
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL: q.history().kind = KEEP_ALL_HISTORY_QOS; break;
    default: break;
  }
  // A depth of 0 means unspecified, and a depth not above the current one changes nothing: over a
  // default of 1, 10 gives 10 while 0 and 1 leave 1. The limit is tested before the narrowing
  // cast, which could not hold a larger depth.
  if (p.depth != 0 && static_cast<int64_t>(p.depth) > q.history().depth) {
    if (p.depth > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::invalid_argument("QoS depth does not fit in a DDS history depth");
    }
    q.history().depth = static_cast<int32_t>(p.depth);
  }
  switch (p.reliability) {
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE: q.reliability().kind = RELIABLE_RELIABILITY_QOS;
      break;
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      q.reliability().kind = BEST_EFFORT_RELIABILITY_QOS;
      break;
    default: break;
  }
  switch (p.durability) {
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      q.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
      break;
    case RMW_QOS_POLICY_DURABILITY_VOLATILE: q.durability().kind = VOLATILE_DURABILITY_QOS; break;
    default: break;
  }
  // A duration of 0 s 0 ns stands for unspecified here and below; passed on, it would be a real
  // deadline of zero.
  if (!is_unspecified(p.deadline)) {
    q.deadline().period = to_dds(p.deadline);
  }
  if (!is_unspecified(p.lifespan)) {
    q.lifespan().duration = to_dds(p.lifespan);
  }
  switch (p.liveliness) {
    case RMW_QOS_POLICY_LIVELINESS_AUTOMATIC: q.liveliness().kind = AUTOMATIC_LIVELINESS_QOS;
      break;
    case RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC:
      q.liveliness().kind = MANUAL_BY_TOPIC_LIVELINESS_QOS;
      break;
    default: break;
  }
  if (!is_unspecified(p.liveliness_lease_duration)) {
    q.liveliness().lease_duration = to_dds(p.liveliness_lease_duration);
    if (q.liveliness().lease_duration != eprosima::fastrtps::c_TimeInfinite) {
      // Liveliness is asserted at two thirds of the lease, before it runs out: a lease of 3 s is
      // 3000000000 ns and gives a period of 2 s. An infinite lease has no finite period to derive
      // and skips this.
      const double period = q.liveliness().lease_duration.to_ns() * 2.0 / 3.0;
      q.liveliness().announcement_period =
        Duration_t(static_cast<long double>(period) * 1e-9L);
    }
  }
  q.data_sharing().off();
  // Payload buffers may grow after they are allocated, which messages with unbounded strings or
  // sequences need.
  q.endpoint().history_memory_policy =
    eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  // Fast DDS reserves min(100, depth) changes and payloads per endpoint up front: some 70 KB for
  // each of a node's parameter-service endpoints (depth 1000) that see a few requests in their
  // life. The pools start empty and grow on first use instead (changes ten at a time); the
  // limits, the history and what goes on the wire stay as they are.
  q.resource_limits().allocated_samples = 0;
}

// The way back is coarser, as kinds that fill_common() does not set fall into the other branch:
// TRANSIENT durability reads as VOLATILE, and MANUAL_BY_PARTICIPANT liveliness as AUTOMATIC. The
// depth is reported for KEEP_ALL too.
template<typename QosT>
rmw_qos_profile_t profile_common(const QosT & q)
{
  rmw_qos_profile_t p{};
  p.history = q.history().kind == KEEP_ALL_HISTORY_QOS ? RMW_QOS_POLICY_HISTORY_KEEP_ALL :
    RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  p.depth = static_cast<size_t>(q.history().depth);
  p.reliability = q.reliability().kind == RELIABLE_RELIABILITY_QOS ?
    RMW_QOS_POLICY_RELIABILITY_RELIABLE : RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
  p.durability = q.durability().kind == TRANSIENT_LOCAL_DURABILITY_QOS ?
    RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL : RMW_QOS_POLICY_DURABILITY_VOLATILE;
  p.deadline = from_dds(q.deadline().period);
  p.lifespan = from_dds(q.lifespan().duration);
  p.liveliness = q.liveliness().kind == MANUAL_BY_TOPIC_LIVELINESS_QOS ?
    RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC : RMW_QOS_POLICY_LIVELINESS_AUTOMATIC;
  p.liveliness_lease_duration = from_dds(q.liveliness().lease_duration);
  return p;
}

}  // namespace

DataWriterQos writer_qos(const rmw_qos_profile_t & profile)
{
  DataWriterQos q = DATAWRITER_QOS_DEFAULT;
  fill_common(profile, q);
  // The 3 s default stalls a reliable burst for seconds after one lost fragment.
  q.reliable_writer_qos().times.heartbeatPeriod = Duration_t(0, 100000000);
  // Read anew on each call, so a change affects only QoS built later. Only the exact text
  // ASYNCHRONOUS selects sending from a Fast DDS thread; unset or anything else sends within the
  // write call.
  const char * mode = std::getenv("RMW_FASTRTPS_PUBLICATION_MODE");
  if (mode && std::strcmp(mode, "ASYNCHRONOUS") == 0) {
    q.publish_mode().kind = ASYNCHRONOUS_PUBLISH_MODE;
  } else {
    q.publish_mode().kind = SYNCHRONOUS_PUBLISH_MODE;
  }
  return q;
}

DataReaderQos reader_qos(const rmw_qos_profile_t & profile)
{
  DataReaderQos q = DATAREADER_QOS_DEFAULT;
  fill_common(profile, q);
  return q;
}

rmw_qos_profile_t profile_from(const DataWriterQos & qos) {return profile_common(qos);}
rmw_qos_profile_t profile_from(const DataReaderQos & qos) {return profile_common(qos);}

// Policies with no case here, such as ownership or partition, come out as INVALID, and the
// warnings below then print the name for that.
rmw_qos_policy_kind_t qos_policy_kind(QosPolicyId_t id)
{
  switch (id) {
    case DURABILITY_QOS_POLICY_ID: return RMW_QOS_POLICY_DURABILITY;
    case DEADLINE_QOS_POLICY_ID: return RMW_QOS_POLICY_DEADLINE;
    case LIVELINESS_QOS_POLICY_ID: return RMW_QOS_POLICY_LIVELINESS;
    case RELIABILITY_QOS_POLICY_ID: return RMW_QOS_POLICY_RELIABILITY;
    case HISTORY_QOS_POLICY_ID: return RMW_QOS_POLICY_HISTORY;
    case LIFESPAN_QOS_POLICY_ID: return RMW_QOS_POLICY_LIFESPAN;
    default: return RMW_QOS_POLICY_INVALID;
  }
}

void warn_incompatible_publisher(
  const std::string & logger, const std::string & topic, QosPolicyId_t id)
{
  RCLCPP_WARN(
    rclcpp::get_logger(logger),
    "New publisher discovered on topic '%s', offering incompatible QoS. "
    "No messages will be sent to it. "
    "Last incompatible policy: %s",
    topic.c_str(), qos_policy_name_from_kind(qos_policy_kind(id)).c_str());
}

void warn_incompatible_subscription(
  const std::string & logger, const std::string & topic, QosPolicyId_t id)
{
  RCLCPP_WARN(
    rclcpp::get_logger(logger),
    "New subscription discovered on topic '%s', requesting incompatible QoS. "
    "No messages will be sent to it. "
    "Last incompatible policy: %s",
    topic.c_str(), qos_policy_name_from_kind(qos_policy_kind(id)).c_str());
}

}  // namespace detail
}  // namespace rclcpp
