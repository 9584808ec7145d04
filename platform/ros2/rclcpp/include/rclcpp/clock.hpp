#ifndef RCLCPP__CLOCK_HPP_
#define RCLCPP__CLOCK_HPP_

#include <memory>

#include "rcl/time.h"
#include "rclcpp/context.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp
{

// ROS time equals system time here: there is no simulated-time source.
class Clock
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Clock)

  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

  Time now() const;
  rcl_clock_type_t get_clock_type() const {return clock_type_;}
  bool ros_time_is_active() const {return false;}

  // Sleeps until the clock reaches `until`; false if the context shut down first.
  bool sleep_until(Time until, Context::SharedPtr context = nullptr);
  bool sleep_for(Duration rel_time, Context::SharedPtr context = nullptr);

private:
  rcl_clock_type_t clock_type_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLOCK_HPP_
