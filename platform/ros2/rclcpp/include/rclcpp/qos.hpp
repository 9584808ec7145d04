/*
 * Wraps the rmw quality-of-service profile in a C++ value that callers build up step by step. A
 * QoSInitialization supplies history and depth, the QoS constructor takes it together with a base
 * profile, and the setters then adjust single policies. The getters read the one stored profile
 * back as scoped enums and Duration values. The derived classes differ in the defaults their
 * constructors take and add no data of their own.
 */
#ifndef RCLCPP__QOS_HPP_
#define RCLCPP__QOS_HPP_

#include <cstddef>
#include <string>

#include "rclcpp/duration.hpp"
#include "rmw/qos_profiles.h"
#include "rmw/types.h"

namespace rclcpp
{

// Enumerators take their numbers from the rmw constants, which is what lets QoS turn a stored
// policy into this type with a plain static_cast. KeepLast, for example, is 1 on both sides.
enum class HistoryPolicy
{
  KeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  KeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  SystemDefault = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_HISTORY_UNKNOWN,
};

enum class ReliabilityPolicy
{
  BestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  Reliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  SystemDefault = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_RELIABILITY_UNKNOWN,
};

enum class DurabilityPolicy
{
  Volatile = RMW_QOS_POLICY_DURABILITY_VOLATILE,
  TransientLocal = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  SystemDefault = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_DURABILITY_UNKNOWN,
};

// The rmw value RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_NODE (2) has no enumerator here, so
// liveliness() on a profile that holds it returns a value equal to none of these names.
enum class LivelinessPolicy
{
  Automatic = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC,
  ManualByTopic = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC,
  SystemDefault = RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_LIVELINESS_UNKNOWN,
};

// History kind and depth a QoS starts from.
struct QoSInitialization
{
  rmw_qos_history_policy_t history_policy;
  size_t depth;

  QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg)
  : history_policy(history_policy_arg), depth(depth_arg) {}

  static QoSInitialization from_rmw(const rmw_qos_profile_t & rmw_qos);
};

struct KeepAll : public QoSInitialization
{
  // Keep-all history has no depth limit, so the 0 is only a filler.
  KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}
};

struct KeepLast : public QoSInitialization
{
  // Explicit, so that a bare number reaches QoS through its own size_t constructor instead of
  // turning into a KeepLast unnoticed.
  explicit KeepLast(size_t depth) : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth) {}
};

class QoS
{
public:
  // The first argument can carry only history and depth; reliability, durability and the rest have
  // to come from initial_profile.
  explicit QoS(
    const QoSInitialization & qos_initialization,
    const rmw_qos_profile_t & initial_profile = rmw_qos_profile_default);
  // A plain depth means KeepLast(depth) on the default profile.
  QoS(size_t history_depth);  // NOLINT(runtime/explicit)

  // Hands out the stored profile itself, so a write through this reference changes the QoS
  // directly. The reference must not outlive the object.
  rmw_qos_profile_t & get_rmw_qos_profile() {return profile_;}
  const rmw_qos_profile_t & get_rmw_qos_profile() const {return profile_;}

  // Setters return QoS & so that calls can be chained. On a derived class the chain continues as
  // plain QoS, which loses nothing because the derived classes add no fields.
  QoS & history(rmw_qos_history_policy_t history);
  QoS & history(HistoryPolicy history);
  QoS & keep_last(size_t depth);
  QoS & keep_all();
  QoS & reliability(rmw_qos_reliability_policy_t reliability);
  QoS & reliability(ReliabilityPolicy reliability);
  QoS & reliable();
  QoS & best_effort();
  QoS & durability(rmw_qos_durability_policy_t durability);
  QoS & durability(DurabilityPolicy durability);
  QoS & durability_volatile();
  QoS & transient_local();
  QoS & deadline(rmw_time_t deadline);
  QoS & deadline(const Duration & deadline);
  QoS & lifespan(rmw_time_t lifespan);
  QoS & lifespan(const Duration & lifespan);
  QoS & liveliness(rmw_qos_liveliness_policy_t liveliness);
  QoS & liveliness(LivelinessPolicy liveliness);
  QoS & liveliness_lease_duration(rmw_time_t liveliness_lease_duration);
  QoS & liveliness_lease_duration(const Duration & liveliness_lease_duration);
  QoS & avoid_ros_namespace_conventions(bool avoid_ros_namespace_conventions);

  HistoryPolicy history() const {return static_cast<HistoryPolicy>(profile_.history);}
  size_t depth() const {return profile_.depth;}
  ReliabilityPolicy reliability() const
  {
    return static_cast<ReliabilityPolicy>(profile_.reliability);
  }
  DurabilityPolicy durability() const
  {
    return static_cast<DurabilityPolicy>(profile_.durability);
  }
  // Converted from rmw_time_t on every call and returned by value, so changing the result leaves
  // the profile as it was.
  Duration deadline() const {return Duration::from_rmw_time(profile_.deadline);}
  Duration lifespan() const {return Duration::from_rmw_time(profile_.lifespan);}
  LivelinessPolicy liveliness() const
  {
    return static_cast<LivelinessPolicy>(profile_.liveliness);
  }
  Duration liveliness_lease_duration() const
  {
    return Duration::from_rmw_time(profile_.liveliness_lease_duration);
  }
  bool avoid_ros_namespace_conventions() const {return profile_.avoid_ros_namespace_conventions;}

private:
  rmw_qos_profile_t profile_;
};

// "RELIABILITY_QOS_POLICY" and so on, as rclcpp names them in its warnings.
std::string qos_policy_name_from_kind(rmw_qos_policy_kind_t policy_kind);

bool operator==(const QoS & left, const QoS & right);
bool operator!=(const QoS & left, const QoS & right);

class ClockQoS : public QoS
{
public:
  // The default KeepLast(1) is a temporary that lives only until the constructor call ends, so the
  // constructor must copy what it needs and keep no reference.
  explicit ClockQoS(const QoSInitialization & qos_initialization = KeepLast(1));
};

class SensorDataQoS : public QoS
{
public:
  explicit SensorDataQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(
      rmw_qos_profile_sensor_data));
};

class ParametersQoS : public QoS
{
public:
  explicit ParametersQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(
      rmw_qos_profile_parameters));
};

class ServicesQoS : public QoS
{
public:
  explicit ServicesQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(
      rmw_qos_profile_services_default));
};

class ParameterEventsQoS : public QoS
{
public:
  explicit ParameterEventsQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(
      rmw_qos_profile_parameter_events));
};

class RosoutQoS : public QoS
{
public:
  explicit RosoutQoS(const QoSInitialization & rosout_qos_initialization = KeepLast(1000));
};

class SystemDefaultsQoS : public QoS
{
public:
  explicit SystemDefaultsQoS(
    const QoSInitialization & qos_initialization = QoSInitialization::from_rmw(
      rmw_qos_profile_system_default));
};

}  // namespace rclcpp

#endif  // RCLCPP__QOS_HPP_
