/*
 * Implements time points, spans and clocks on signed 64-bit nanosecond counts, with conversions to
 * and from ROS messages and the middleware's pairs of seconds and nanoseconds. A time point also
 * carries its clock type, and comparing or subtracting points of different types throws. A clock
 * reading plus a span gives a deadline, and sleeping recomputes deadline minus now until nothing
 * is left. Arithmetic on time points builds its result through a constructor, which is where a
 * negative one is refused.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp
{
namespace
{
constexpr int64_t kNsPerSec = 1000000000LL;
// Read together, 9223372036 s and 854775807 ns are exactly the int64_t maximum in nanoseconds, the
// value that stands for infinite here.
constexpr uint64_t kRmwInfiniteSec = 9223372036ULL;
constexpr uint64_t kRmwInfiniteNsec = 854775807ULL;

void check_same_clock(const Time & a, const Time & b)
{
  if (a.get_clock_type() != b.get_clock_type()) {
    throw std::runtime_error("can't compare times with different time sources");
  }
}

int64_t add_checked(int64_t a, int64_t b)
{
  int64_t out;
  // Signed overflow is undefined in C++, so it has to be detected by the builtin and not by
  // looking at the sum afterwards.
  if (__builtin_add_overflow(a, b, &out)) {
    throw std::overflow_error("addition leads to int64_t overflow");
  }
  return out;
}
}  // namespace

// ---- Duration ----

Duration::Duration(int32_t seconds, uint32_t nanoseconds)
: ns_(static_cast<int64_t>(seconds) * kNsPerSec + nanoseconds) {}

Duration::Duration(std::chrono::nanoseconds nanoseconds)
: ns_(nanoseconds.count()) {}

Duration::Duration(const builtin_interfaces::msg::Duration & duration_msg)
: ns_(static_cast<int64_t>(duration_msg.sec) * kNsPerSec + duration_msg.nanosec) {}

Duration & Duration::operator=(const builtin_interfaces::msg::Duration & duration_msg)
{
  *this = Duration(duration_msg);
  return *this;
}

Duration::operator builtin_interfaces::msg::Duration() const
{
  builtin_interfaces::msg::Duration msg;
  int64_t sec = ns_ / kNsPerSec;
  int64_t nsec = ns_ % kNsPerSec;
  // Division truncates toward zero, but nanosec is unsigned, so a negative remainder borrows a
  // second. For -1.5 s, sec = -1 and nsec = -500000000 become -2 and 500000000.
  if (nsec < 0) {
    sec -= 1;
    nsec += kNsPerSec;
  }
  msg.sec = static_cast<int32_t>(sec);
  msg.nanosec = static_cast<uint32_t>(nsec);
  return msg;
}

Duration Duration::operator+(const Duration & rhs) const
{
  return from_nanoseconds(add_checked(ns_, rhs.ns_));
}
Duration & Duration::operator+=(const Duration & rhs)
{
  *this = *this + rhs;
  return *this;
}
Duration Duration::operator-(const Duration & rhs) const
{
  int64_t out;
  // Checked directly, since adding the negated rhs would not work for the lowest int64_t, which
  // has no positive counterpart.
  if (__builtin_sub_overflow(ns_, rhs.ns_, &out)) {
    throw std::overflow_error("duration subtraction leads to int64_t overflow");
  }
  return from_nanoseconds(out);
}
Duration & Duration::operator-=(const Duration & rhs)
{
  *this = *this - rhs;
  return *this;
}
Duration Duration::operator-() const {return from_nanoseconds(-ns_);}
Duration Duration::operator*(double scale) const
{
  // NaN has to be caught here: it compares false with both limits below and would reach the
  // integer cast.
  if (!std::isfinite(scale)) {
    throw std::runtime_error("abnormal scale in rclcpp::Duration");
  }
  const long double v = static_cast<long double>(ns_) * scale;
  // The range is tested before the cast because converting an out-of-range floating value to
  // int64_t is undefined. The cast then drops the fraction: 3 ns * 0.5 gives 1 ns.
  if (v > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
    v < static_cast<long double>(std::numeric_limits<int64_t>::min()))
  {
    throw std::overflow_error("duration scaling leads to int64_t overflow");
  }
  return from_nanoseconds(static_cast<int64_t>(v));
}
Duration & Duration::operator*=(double scale)
{
  *this = *this * scale;
  return *this;
}

// Limited by the int32_t seconds of the message, not by int64_t, so to_rmw_time() treats it as a
// finite length.
Duration Duration::max() {return Duration(std::numeric_limits<int32_t>::max(), 999999999);}
Duration Duration::from_seconds(double seconds)
{
  return from_nanoseconds(static_cast<int64_t>(seconds * 1e9));
}
Duration Duration::from_nanoseconds(rcl_duration_value_t nanoseconds)
{
  return Duration(std::chrono::nanoseconds(nanoseconds));
}
Duration Duration::from_rmw_time(rmw_time_t duration)
{
  // Saturates on the seconds alone, before the multiplication could overflow: {9223372036, 0}
  // already becomes the int64_t maximum.
  if (duration.sec >= kRmwInfiniteSec) {
    return from_nanoseconds(std::numeric_limits<int64_t>::max());
  }
  return from_nanoseconds(
    static_cast<int64_t>(duration.sec) * kNsPerSec + static_cast<int64_t>(duration.nsec));
}

double Duration::seconds() const {return static_cast<double>(ns_) / 1e9;}

rmw_time_t Duration::to_rmw_time() const
{
  // Both fields of rmw_time_t are unsigned, so a negative value would wrap to a huge one.
  if (ns_ < 0) {
    throw std::runtime_error("rmw_time_t cannot be negative");
  }
  // Counterpart of from_rmw_time(), so an infinite duration survives the round trip.
  if (ns_ == std::numeric_limits<int64_t>::max()) {
    return rmw_time_t{kRmwInfiniteSec, kRmwInfiniteNsec};
  }
  return rmw_time_t{
    static_cast<uint64_t>(ns_ / kNsPerSec), static_cast<uint64_t>(ns_ % kNsPerSec)};
}

// ---- Time ----

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
: ns_(static_cast<int64_t>(seconds) * kNsPerSec + nanoseconds), clock_type_(clock_type)
{
  // The sign of seconds decides, not the total: -1 s with 2000000000 ns would add up to +1 s and
  // is still refused.
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
: ns_(nanoseconds), clock_type_(clock_type)
{
  // Sums and differences with a Duration also end up here, so stepping back past zero throws.
  if (nanoseconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

Time::Time(const builtin_interfaces::msg::Time & time_msg, rcl_clock_type_t clock_type)
: ns_(static_cast<int64_t>(time_msg.sec) * kNsPerSec + time_msg.nanosec), clock_type_(clock_type)
{
  if (time_msg.sec < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

// The clock type is replaced along with the value, by the constructor's default; the previous one
// is not kept.
Time & Time::operator=(const builtin_interfaces::msg::Time & time_msg)
{
  *this = Time(time_msg);
  return *this;
}

Time::operator builtin_interfaces::msg::Time() const
{
  builtin_interfaces::msg::Time msg;
  // No borrow as in the Duration conversion, because the constructors let no negative value in.
  msg.sec = static_cast<int32_t>(ns_ / kNsPerSec);
  msg.nanosec = static_cast<uint32_t>(ns_ % kNsPerSec);
  return msg;
}

// Different clock types throw instead of comparing unequal, and != inherits this.
bool Time::operator==(const Time & rhs) const
{
  check_same_clock(*this, rhs);
  return ns_ == rhs.ns_;
}
bool Time::operator!=(const Time & rhs) const {return !(*this == rhs);}
bool Time::operator<(const Time & rhs) const
{
  check_same_clock(*this, rhs);
  return ns_ < rhs.ns_;
}
bool Time::operator<=(const Time & rhs) const
{
  check_same_clock(*this, rhs);
  return ns_ <= rhs.ns_;
}
bool Time::operator>(const Time & rhs) const
{
  check_same_clock(*this, rhs);
  return ns_ > rhs.ns_;
}
bool Time::operator>=(const Time & rhs) const
{
  check_same_clock(*this, rhs);
  return ns_ >= rhs.ns_;
}
Time Time::operator+(const Duration & rhs) const
{
  return Time(add_checked(ns_, rhs.nanoseconds()), clock_type_);
}
Duration Time::operator-(const Time & rhs) const
{
  if (clock_type_ != rhs.clock_type_) {
    throw std::runtime_error("can't subtract times with different time sources");
  }
  // Negative when rhs is the later time. The difference of two non-negative int64_t values fits,
  // so no overflow check is needed.
  return Duration::from_nanoseconds(ns_ - rhs.ns_);
}
Time Time::operator-(const Duration & rhs) const
{
  return Time(ns_ - rhs.nanoseconds(), clock_type_);
}
Time & Time::operator+=(const Duration & rhs)
{
  *this = *this + rhs;
  return *this;
}
Time & Time::operator-=(const Duration & rhs)
{
  *this = *this - rhs;
  return *this;
}
double Time::seconds() const {return static_cast<double>(ns_) / 1e9;}
Time Time::max(rcl_clock_type_t clock_type)
{
  return Time(std::numeric_limits<int32_t>::max(), 999999999, clock_type);
}

Time operator+(const rclcpp::Duration & lhs, const rclcpp::Time & rhs) {return rhs + lhs;}

// ---- Clock ----

Clock::Clock(rcl_clock_type_t clock_type)
: clock_type_(clock_type)
{
  if (clock_type == RCL_CLOCK_UNINITIALIZED) {
    throw std::invalid_argument("clock type must not be RCL_CLOCK_UNINITIALIZED");
  }
}

Time Clock::now() const
{
  int64_t ns;
  // Every type other than steady reads the system clock; the result is still labelled with this
  // clock's own type, which keeps it comparable with times of that type.
  if (clock_type_ == RCL_STEADY_TIME) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  } else {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return Time(ns, clock_type_);
}

// Returns true once the deadline is reached and false if the context ends the wait first. A
// deadline already past gives true even with an invalid context, as the time is tested before it.
bool Clock::sleep_until(Time until, Context::SharedPtr context)
{
  if (until.get_clock_type() != clock_type_) {
    throw std::runtime_error("until's clock type does not match this clock's type");
  }
  if (!context) {
    context = contexts::get_global_default_context();
  }
  while (true) {
    // Measured afresh on each pass, so an early or late wake-up corrects itself. With 250 ms left,
    // the slices are about 100, 100 and 50 ms.
    const auto left = (until - now()).nanoseconds();
    if (left <= 0) {
      return true;
    }
    if (!context->is_valid()) {
      return false;
    }
    // Short slices, so system clock jumps are seen.
    if (!context->sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left, 100000000)))) {
      return false;
    }
  }
}

bool Clock::sleep_for(Duration rel_time, Context::SharedPtr context)
{
  // Fixing the deadline once keeps the slices from adding up their delays. A zero or negative
  // rel_time normally returns true at once.
  return sleep_until(now() + rel_time, std::move(context));
}

}  // namespace rclcpp
