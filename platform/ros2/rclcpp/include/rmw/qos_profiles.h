// The standard ROS 2 QoS profiles.
#ifndef RMW__QOS_PROFILES_H_
#define RMW__QOS_PROFILES_H_

#include "rmw/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills the tail that all these profiles share: unspecified deadline, lifespan and lease duration,
// system default liveliness, and namespace conventions kept. The values are positional, so their
// order must follow the fields of rmw_qos_profile_t.
#define RMW_KORVA_PROFILE_(history, depth, reliability, durability) \
  { history, depth, reliability, durability, RMW_QOS_DEADLINE_DEFAULT, RMW_QOS_LIFESPAN_DEFAULT, \
    RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT, RMW_QOS_LIVELINESS_LEASE_DURATION_DEFAULT, false }

// The only profile here that asks for best effort: a lost sample is not sent again, and at most
// the 5 newest are kept.
static const rmw_qos_profile_t rmw_qos_profile_sensor_data = RMW_KORVA_PROFILE_(
  RMW_QOS_POLICY_HISTORY_KEEP_LAST, 5, RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  RMW_QOS_POLICY_DURABILITY_VOLATILE);

static const rmw_qos_profile_t rmw_qos_profile_parameters = RMW_KORVA_PROFILE_(
  RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1000, RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_DURABILITY_VOLATILE);

// The base profile that the QoS constructor uses when none is given.
static const rmw_qos_profile_t rmw_qos_profile_default = RMW_KORVA_PROFILE_(
  RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10, RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_DURABILITY_VOLATILE);

// Holds the same values as the default profile but stays separate, so either can change without
// the other.
static const rmw_qos_profile_t rmw_qos_profile_services_default = RMW_KORVA_PROFILE_(
  RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10, RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_DURABILITY_VOLATILE);

static const rmw_qos_profile_t rmw_qos_profile_parameter_events = RMW_KORVA_PROFILE_(
  RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1000, RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_DURABILITY_VOLATILE);

// Leaves history, reliability and durability to the middleware; the depth of 0 likewise asks for
// no particular queue length.
static const rmw_qos_profile_t rmw_qos_profile_system_default = RMW_KORVA_PROFILE_(
  RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT, 0, RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT);

static const rmw_qos_profile_t rmw_qos_profile_unknown = RMW_KORVA_PROFILE_(
  RMW_QOS_POLICY_HISTORY_UNKNOWN, 0, RMW_QOS_POLICY_RELIABILITY_UNKNOWN,
  RMW_QOS_POLICY_DURABILITY_UNKNOWN);

#undef RMW_KORVA_PROFILE_

#ifdef __cplusplus
}
#endif

#endif  // RMW__QOS_PROFILES_H_
