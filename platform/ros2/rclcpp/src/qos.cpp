/*
 * Builds and compares QoS profiles, held as one rmw_qos_profile_t inside each QoS object. A
 * constructor copies a complete starting profile and then lays the caller's history and depth over
 * it; the chained setters each change their own policy and return the same object, so the last
 * call for a policy wins. The derived classes differ only in their starting profile and in the
 * setters they run in their constructor bodies.
 */
#include "rclcpp/qos.hpp"

#include <stdexcept>

#include "rcl/time.h"

namespace rclcpp
{

QoSInitialization QoSInitialization::from_rmw(const rmw_qos_profile_t & rmw_qos)
{
  // Depth is passed on for every history except keep-all, so system-default, unknown and unlisted
  // values become keep-last with the given depth.
  switch (rmw_qos.history) {
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      return KeepAll();
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
    case RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_HISTORY_UNKNOWN:
    default:
      return KeepLast(rmw_qos.depth);
  }
}

QoS::QoS(const QoSInitialization & qos_initialization, const rmw_qos_profile_t & initial_profile)
: profile_(initial_profile)
{
  // History and depth from the initialization win over the profile: SensorDataQoS(KeepLast(1)) has
  // depth 1, whatever depth the sensor profile names.
  profile_.history = qos_initialization.history_policy;
  profile_.depth = qos_initialization.depth;
}

QoS::QoS(size_t history_depth)
: QoS(KeepLast(history_depth)) {}

QoS & QoS::history(rmw_qos_history_policy_t history)
{
  // Depth stays as it was, so after keep_all() a switch to keep-last through this method leaves
  // depth 0; keep_last() sets both.
  profile_.history = history;
  return *this;
}
QoS & QoS::history(HistoryPolicy history)
{
  // The cast needs HistoryPolicy to have the same numeric values as the rmw enum. The explicit
  // this-> is required because the parameter hides the method's name; the other enum overloads
  // work alike.
  return this->history(static_cast<rmw_qos_history_policy_t>(history));
}
QoS & QoS::keep_last(size_t depth)
{
  profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  profile_.depth = depth;
  return *this;
}
QoS & QoS::keep_all()
{
  profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  // A fixed depth lets keep-all objects compare equal: keep_last(10).keep_all() and
  // keep_last(5).keep_all() both end with depth 0.
  profile_.depth = 0;
  return *this;
}
QoS & QoS::reliability(rmw_qos_reliability_policy_t reliability)
{
  profile_.reliability = reliability;
  return *this;
}
QoS & QoS::reliability(ReliabilityPolicy reliability)
{
  return this->reliability(static_cast<rmw_qos_reliability_policy_t>(reliability));
}
QoS & QoS::reliable() {return reliability(RMW_QOS_POLICY_RELIABILITY_RELIABLE);}
QoS & QoS::best_effort() {return reliability(RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT);}
QoS & QoS::durability(rmw_qos_durability_policy_t durability)
{
  profile_.durability = durability;
  return *this;
}
QoS & QoS::durability(DurabilityPolicy durability)
{
  return this->durability(static_cast<rmw_qos_durability_policy_t>(durability));
}
QoS & QoS::durability_volatile() {return durability(RMW_QOS_POLICY_DURABILITY_VOLATILE);}
QoS & QoS::transient_local() {return durability(RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL);}
QoS & QoS::deadline(rmw_time_t deadline)
{
  profile_.deadline = deadline;
  return *this;
}
// Converts to the seconds and nanoseconds pair that the profile stores, then uses the rmw
// overload, as the lifespan and lease overloads do.
QoS & QoS::deadline(const Duration & deadline) {return this->deadline(deadline.to_rmw_time());}
QoS & QoS::lifespan(rmw_time_t lifespan)
{
  profile_.lifespan = lifespan;
  return *this;
}
QoS & QoS::lifespan(const Duration & lifespan) {return this->lifespan(lifespan.to_rmw_time());}
QoS & QoS::liveliness(rmw_qos_liveliness_policy_t liveliness)
{
  profile_.liveliness = liveliness;
  return *this;
}
QoS & QoS::liveliness(LivelinessPolicy liveliness)
{
  return this->liveliness(static_cast<rmw_qos_liveliness_policy_t>(liveliness));
}
QoS & QoS::liveliness_lease_duration(rmw_time_t liveliness_lease_duration)
{
  // Independent of the liveliness kind: setting one leaves the other alone.
  profile_.liveliness_lease_duration = liveliness_lease_duration;
  return *this;
}
QoS & QoS::liveliness_lease_duration(const Duration & liveliness_lease_duration)
{
  return this->liveliness_lease_duration(liveliness_lease_duration.to_rmw_time());
}
QoS & QoS::avoid_ros_namespace_conventions(bool avoid_ros_namespace_conventions)
{
  // PublisherBase reads this flag to choose between the plain topic name and the one with the ROS
  // prefix.
  profile_.avoid_ros_namespace_conventions = avoid_ros_namespace_conventions;
  return *this;
}

namespace
{
bool same_time(const rmw_time_t & a, const rmw_time_t & b)
{
  // Compares the fields without normalising them: 1 s + 0 ns differs from 0 s + 1000000000 ns.
  return a.sec == b.sec && a.nsec == b.nsec;
}
}  // namespace

bool operator==(const QoS & left, const QoS & right)
{
  const auto & l = left.get_rmw_qos_profile();
  const auto & r = right.get_rmw_qos_profile();
  // Depth counts even when both histories are keep-all, so a depth left over from history() makes
  // two profiles unequal.
  return l.history == r.history && l.depth == r.depth && l.reliability == r.reliability &&
         l.durability == r.durability && same_time(l.deadline, r.deadline) &&
         same_time(l.lifespan, r.lifespan) && l.liveliness == r.liveliness &&
         same_time(l.liveliness_lease_duration, r.liveliness_lease_duration) &&
         l.avoid_ros_namespace_conventions == r.avoid_ros_namespace_conventions;
}

bool operator!=(const QoS & left, const QoS & right) {return !(left == right);}

ClockQoS::ClockQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_default)
{
  // Has to follow the base constructor, which has just copied the default profile's reliability.
  best_effort();
}

SensorDataQoS::SensorDataQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_sensor_data) {}

ParametersQoS::ParametersQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_parameters) {}

ServicesQoS::ServicesQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_services_default) {}

ParameterEventsQoS::ParameterEventsQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_parameter_events) {}

RosoutQoS::RosoutQoS(const QoSInitialization & rosout_qos_initialization)
: QoS(rosout_qos_initialization, rmw_qos_profile_default)
{
  // Together these let a late subscriber still receive stored log messages, but none older than 10
  // seconds.
  transient_local();
  lifespan(rmw_time_t{10, 0});
}

SystemDefaultsQoS::SystemDefaultsQoS(const QoSInitialization & qos_initialization)
: QoS(qos_initialization, rmw_qos_profile_system_default) {}

std::string qos_policy_name_from_kind(rmw_qos_policy_kind_t policy_kind)
{
  switch (policy_kind) {
    case RMW_QOS_POLICY_DURABILITY:
      return "DURABILITY_QOS_POLICY";
    case RMW_QOS_POLICY_DEADLINE:
      return "DEADLINE_QOS_POLICY";
    case RMW_QOS_POLICY_LIVELINESS:
      return "LIVELINESS_QOS_POLICY";
    case RMW_QOS_POLICY_RELIABILITY:
      return "RELIABILITY_QOS_POLICY";
    case RMW_QOS_POLICY_HISTORY:
      return "HISTORY_QOS_POLICY";
    case RMW_QOS_POLICY_LIFESPAN:
      return "LIFESPAN_QOS_POLICY";
    default:
      // Also the answer for a kind outside the enum, so callers get printable text and no
      // exception.
      return "INVALID_QOS_POLICY";
  }
}

}  // namespace rclcpp
