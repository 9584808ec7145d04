#ifndef RCLCPP__DETAIL__HANDOFF_PROBE_HPP_
#define RCLCPP__DETAIL__HANDOFF_PROBE_HPP_

// Time stamps along the way from a DDS listener to the executor running the callback, for
// bench/ros2 (CMake option KORVA_HANDOFF_PROBE). Without it the marks compile to nothing.
// Each stage keeps only its latest time: meaningful with one sample in flight at a time.

#include <array>
#include <cstdint>

namespace rclcpp
{
namespace detail
{
namespace probe
{

enum Stage
{
  kArrived,   // listener entered
  kQueued,    // listener: entry on the ready queue
  kNotified,  // listener: wake signal notified (system call returned)
  kLeft,      // listener returned
  kWoken,     // executor thread back from its sleep
  kActive,    // executor thread through the gate
  kPopped,    // executor took the entry off the queue and found it its own
  kChecked,   // executor: the entry has work
  kExecute,   // executor about to take the sample and call back
  kStages
};

using Marks = std::array<int64_t, kStages>;  // steady clock, nanoseconds

// Defined only in a build with the probe.
void mark(Stage stage);
Marks marks();
#ifdef KORVA_HANDOFF_PROBE
#define KORVA_PROBE_MARK(stage) ::rclcpp::detail::probe::mark(::rclcpp::detail::probe::stage)
#else
#define KORVA_PROBE_MARK(stage) static_cast<void>(0)
#endif

}  // namespace probe
}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__HANDOFF_PROBE_HPP_
