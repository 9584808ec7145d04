#ifndef RCLCPP__RATE_HPP_
#define RCLCPP__RATE_HPP_

#include <chrono>
#include <memory>
#include <thread>

#include "rclcpp/duration.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{

template<class Clock = std::chrono::high_resolution_clock>
class GenericRate
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericRate)

  explicit GenericRate(double rate)
  : GenericRate(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(1.0 / rate))) {}
  explicit GenericRate(std::chrono::nanoseconds period)
  : period_(period), last_interval_(Clock::now()) {}

  // Sleeps what is left of the period; false if the period was already over.
  bool sleep()
  {
    auto now = Clock::now();
    auto next_interval = last_interval_ + period_;
    if (now < last_interval_) {
      // The clock went backwards: start over from now.
      next_interval = now + period_;
    }
    auto time_to_sleep = next_interval - now;
    last_interval_ += period_;
    if (time_to_sleep <= std::chrono::seconds(0)) {
      // Fell behind by more than a period: do not try to catch up.
      if (now > next_interval + period_) {
        last_interval_ = now + period_;
      }
      return false;
    }
    std::this_thread::sleep_for(time_to_sleep);
    return true;
  }

  bool is_steady() const {return Clock::is_steady;}
  void reset() {last_interval_ = Clock::now();}
  std::chrono::nanoseconds period() const {return period_;}

private:
  std::chrono::nanoseconds period_;
  typename Clock::time_point last_interval_;
};

using Rate = GenericRate<std::chrono::system_clock>;
using WallRate = GenericRate<std::chrono::steady_clock>;

}  // namespace rclcpp

#endif  // RCLCPP__RATE_HPP_
