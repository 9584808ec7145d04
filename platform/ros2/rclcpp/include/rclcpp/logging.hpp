/*
 * Turns each RCLCPP_<severity> macro into the matching rcutils macro in two layers. The public
 * macros at the end only pick a severity token; the forms above them check the logger type at
 * compile time, take the name from the logger and paste the token into an rcutils macro name.
 * Stream forms first build the text in a local stringstream and pass it on as a string argument,
 * and throttled forms wrap the caller's clock in a lambda that rcutils calls for the time.
 */
#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

// Logging macros over rcutils: printf-style, per-logger severity, default INFO. Lines go through
// rcutils' output handler, so rcutils_logging_set_output_handler() captures them.

#include <sstream>
#include <type_traits>

#include "rclcpp/clock.hpp"
#include "rclcpp/logger.hpp"
#include "rcutils/logging_macros.h"

namespace rclcpp
{
namespace detail
{
// Reads a clock for the throttled macros.
inline rcutils_ret_t clock_now(const rclcpp::Clock & clock, rcutils_time_point_value_t * out)
{
  *out = clock.now().nanoseconds();
  // The throttle macros of rcutils expect a time function that fills an out-parameter and returns
  // a status, so a status is returned even though there is no error code to pass on.
  return RCUTILS_RET_OK;
}
}  // namespace detail
}  // namespace rclcpp

// decltype does not evaluate the argument, and stripping reference and const lets a const Logger &
// pass. A pointer to a logger, a plain string or a class derived from Logger stops the build with
// the message below.
#define RCLCPP_LOGGER_CHECK_(logger) \
  static_assert( \
    ::std::is_same<typename std::remove_cv_t<typename std::remove_reference_t<decltype(logger)>>, \
    typename ::rclcpp::Logger>::value, \
    "First argument to logging macros must be an rclcpp::Logger")

// One definition per form; each severity names its rcutils macros through SEV (a bare token,
// pasted, so a DEBUG or ERROR macro of the build does not interfere).
#define RCLCPP_LOG_(SEV, logger, ...) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    RCUTILS_LOG_ ## SEV ## _NAMED((logger).get_name(), __VA_ARGS__); \
  } while (0)

// The "already logged" flag is a static inside the rcutils expansion, so it belongs to the place
// in the source: two call sites each log once, while one site reached with two different loggers
// still logs once in total.
#define RCLCPP_LOG_ONCE_(SEV, logger, ...) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    RCUTILS_LOG_ ## SEV ## _ONCE_NAMED((logger).get_name(), __VA_ARGS__); \
  } while (0)

// rcutils takes the condition ahead of the name, hence the swapped order in the call. The line is
// logged only when the expression is true.
#define RCLCPP_LOG_EXPRESSION_(SEV, logger, expression, ...) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    RCUTILS_LOG_ ## SEV ## _EXPRESSION_NAMED(expression, (logger).get_name(), __VA_ARGS__); \
  } while (0)

// Drops the first pass through this call site and logs from the second on; like the once form, the
// state is per site, not per logger.
#define RCLCPP_LOG_SKIPFIRST_(SEV, logger, ...) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    RCUTILS_LOG_ ## SEV ## _SKIPFIRST_NAMED((logger).get_name(), __VA_ARGS__); \
  } while (0)

// The clock argument is a Clock object, not a pointer, so callers write *node->get_clock(). The
// init-capture binds a reference to whatever expression was given, so that object has to live
// until the statement ends. The duration is in milliseconds: 1000 lets this call site log about
// once a second at most.
#define RCLCPP_LOG_THROTTLE_(SEV, logger, clock, duration, ...) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    auto rclcpp_get_time_point_ = [&c = (clock)](rcutils_time_point_value_t * tp) { \
        return ::rclcpp::detail::clock_now(c, tp); \
      }; \
    RCUTILS_LOG_ ## SEV ## _THROTTLE_NAMED( \
      rclcpp_get_time_point_, duration, (logger).get_name(), __VA_ARGS__); \
  } while (0)

// stream_arg is pasted without parentheses so that a chain such as "x=" << x attaches to the
// stream. The finished text goes through "%s", so a percent sign in it is printed and not read as
// a format. The temporary from str() lives until the log call returns, which keeps the c_str()
// pointer valid.
#define RCLCPP_LOG_STREAM_(SEV, logger, stream_arg) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    std::stringstream rclcpp_stream_ss_; \
    rclcpp_stream_ss_ << stream_arg; \
    RCUTILS_LOG_ ## SEV ## _NAMED((logger).get_name(), "%s", rclcpp_stream_ss_.str().c_str()); \
  } while (0)

// The text is built on each pass, also after the single line has been logged, so costly or
// side-effecting operands still run.
#define RCLCPP_LOG_STREAM_ONCE_(SEV, logger, stream_arg) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    std::stringstream rclcpp_stream_ss_; \
    rclcpp_stream_ss_ << stream_arg; \
    RCUTILS_LOG_ ## SEV ## _ONCE_NAMED((logger).get_name(), "%s", rclcpp_stream_ss_.str().c_str()); \
  } while (0)

// As with the other stream forms, the text is formatted before rcutils decides whether to drop it;
// throttling limits the output, not the formatting work.
#define RCLCPP_LOG_STREAM_THROTTLE_(SEV, logger, clock, duration, stream_arg) \
  do { \
    RCLCPP_LOGGER_CHECK_(logger); \
    auto rclcpp_get_time_point_ = [&c = (clock)](rcutils_time_point_value_t * tp) { \
        return ::rclcpp::detail::clock_now(c, tp); \
      }; \
    std::stringstream rclcpp_stream_ss_; \
    rclcpp_stream_ss_ << stream_arg; \
    RCUTILS_LOG_ ## SEV ## _THROTTLE_NAMED( \
      rclcpp_get_time_point_, duration, (logger).get_name(), "%s", \
      rclcpp_stream_ss_.str().c_str()); \
  } while (0)

// The five severity blocks differ only in the token they pass, so a form added or changed in one
// has to be repeated in the other four.
#define RCLCPP_DEBUG(logger, ...) RCLCPP_LOG_(DEBUG, logger, __VA_ARGS__)
#define RCLCPP_DEBUG_ONCE(logger, ...) RCLCPP_LOG_ONCE_(DEBUG, logger, __VA_ARGS__)
// An expression with a comma outside parentheses, such as f<a, b>(), is split into two macro
// arguments; wrap it in parentheses.
#define RCLCPP_DEBUG_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_EXPRESSION_(DEBUG, logger, expression, __VA_ARGS__)
#define RCLCPP_DEBUG_SKIPFIRST(logger, ...) RCLCPP_LOG_SKIPFIRST_(DEBUG, logger, __VA_ARGS__)
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(DEBUG, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_DEBUG_STREAM(logger, stream_arg) RCLCPP_LOG_STREAM_(DEBUG, logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_ONCE(logger, stream_arg) RCLCPP_LOG_STREAM_ONCE_(DEBUG, logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_THROTTLE_(DEBUG, logger, clock, duration, stream_arg)

#define RCLCPP_INFO(logger, ...) RCLCPP_LOG_(INFO, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) RCLCPP_LOG_ONCE_(INFO, logger, __VA_ARGS__)
#define RCLCPP_INFO_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_EXPRESSION_(INFO, logger, expression, __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST(logger, ...) RCLCPP_LOG_SKIPFIRST_(INFO, logger, __VA_ARGS__)
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(INFO, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_INFO_STREAM(logger, stream_arg) RCLCPP_LOG_STREAM_(INFO, logger, stream_arg)
#define RCLCPP_INFO_STREAM_ONCE(logger, stream_arg) RCLCPP_LOG_STREAM_ONCE_(INFO, logger, stream_arg)
#define RCLCPP_INFO_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_THROTTLE_(INFO, logger, clock, duration, stream_arg)

#define RCLCPP_WARN(logger, ...) RCLCPP_LOG_(WARN, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) RCLCPP_LOG_ONCE_(WARN, logger, __VA_ARGS__)
#define RCLCPP_WARN_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_EXPRESSION_(WARN, logger, expression, __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST(logger, ...) RCLCPP_LOG_SKIPFIRST_(WARN, logger, __VA_ARGS__)
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(WARN, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_WARN_STREAM(logger, stream_arg) RCLCPP_LOG_STREAM_(WARN, logger, stream_arg)
#define RCLCPP_WARN_STREAM_ONCE(logger, stream_arg) RCLCPP_LOG_STREAM_ONCE_(WARN, logger, stream_arg)
#define RCLCPP_WARN_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_THROTTLE_(WARN, logger, clock, duration, stream_arg)

#define RCLCPP_ERROR(logger, ...) RCLCPP_LOG_(ERROR, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) RCLCPP_LOG_ONCE_(ERROR, logger, __VA_ARGS__)
#define RCLCPP_ERROR_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_EXPRESSION_(ERROR, logger, expression, __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST(logger, ...) RCLCPP_LOG_SKIPFIRST_(ERROR, logger, __VA_ARGS__)
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(ERROR, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) RCLCPP_LOG_STREAM_(ERROR, logger, stream_arg)
#define RCLCPP_ERROR_STREAM_ONCE(logger, stream_arg) RCLCPP_LOG_STREAM_ONCE_(ERROR, logger, stream_arg)
#define RCLCPP_ERROR_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_THROTTLE_(ERROR, logger, clock, duration, stream_arg)

// Logs at the highest severity and nothing more: control returns to the caller, so stopping the
// program is the caller's job.
#define RCLCPP_FATAL(logger, ...) RCLCPP_LOG_(FATAL, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) RCLCPP_LOG_ONCE_(FATAL, logger, __VA_ARGS__)
#define RCLCPP_FATAL_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_EXPRESSION_(FATAL, logger, expression, __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST(logger, ...) RCLCPP_LOG_SKIPFIRST_(FATAL, logger, __VA_ARGS__)
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(FATAL, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_FATAL_STREAM(logger, stream_arg) RCLCPP_LOG_STREAM_(FATAL, logger, stream_arg)
#define RCLCPP_FATAL_STREAM_ONCE(logger, stream_arg) RCLCPP_LOG_STREAM_ONCE_(FATAL, logger, stream_arg)
#define RCLCPP_FATAL_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_THROTTLE_(FATAL, logger, clock, duration, stream_arg)

#endif  // RCLCPP__LOGGING_HPP_
