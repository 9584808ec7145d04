/*
 * Represents a point in time as a nanosecond count plus the clock it was read from. Arithmetic
 * with Duration yields another Time, while subtracting two Times yields a Duration. Both operands
 * of a comparison or subtraction must come from the same clock.
 */
#ifndef RCLCPP__TIME_HPP_
#define RCLCPP__TIME_HPP_

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"
#include "rcl/time.h"
#include "rclcpp/duration.hpp"

namespace rclcpp
{

class Time
{
public:
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  // A message carries no clock type, so it defaults to ROS time, whereas the numeric constructors
  // default to system time. Comparing Time(5) with a Time made from a message by default therefore
  // throws.
  Time(const builtin_interfaces::msg::Time & time_msg,  // NOLINT(runtime/explicit)
    rcl_clock_type_t clock_type = RCL_ROS_TIME);
  Time(const Time &) = default;
  Time & operator=(const Time &) = default;
  Time & operator=(const builtin_interfaces::msg::Time & time_msg);

  operator builtin_interfaces::msg::Time() const;

  // Comparing or subtracting times of different clocks throws std::runtime_error.
  bool operator==(const Time & rhs) const;
  bool operator!=(const Time & rhs) const;
  bool operator<(const Time & rhs) const;
  bool operator<=(const Time & rhs) const;
  bool operator>(const Time & rhs) const;
  bool operator>=(const Time & rhs) const;
  Time operator+(const Duration & rhs) const;
  Duration operator-(const Time & rhs) const;
  Time operator-(const Duration & rhs) const;
  Time & operator+=(const Duration & rhs);
  Time & operator-=(const Duration & rhs);

  rcl_time_point_value_t nanoseconds() const {return ns_;}
  double seconds() const;
  rcl_clock_type_t get_clock_type() const {return clock_type_;}

  static Time max(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

private:
  rcl_time_point_value_t ns_ = 0;
  rcl_clock_type_t clock_type_ = RCL_SYSTEM_TIME;
};

// A free function because the Duration is on the left, where a member of Time cannot serve.
Time operator+(const rclcpp::Duration & lhs, const rclcpp::Time & rhs);

}  // namespace rclcpp

#endif  // RCLCPP__TIME_HPP_
