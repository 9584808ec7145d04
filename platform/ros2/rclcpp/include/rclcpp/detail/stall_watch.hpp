// Ends the program when the DDS stack stops answering for good. Fast DDS 2.9 can lock a
// participant up (participant.cpp says how); a program whose control loop runs on while its ROS 2
// side is dead can no longer be stopped over ROS 2, while one that ends is restarted by its unit,
// whose stop command zeroes its outputs.
#ifndef RCLCPP__DETAIL__STALL_WATCH_HPP_
#define RCLCPP__DETAIL__STALL_WATCH_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rclcpp
{
namespace detail
{

class StallWatch
{
public:
  // Calls probe every `every` on a thread of its own; when one call has not returned after
  // `ticks` periods counted by a second thread (so a stopped process that resumes is not taken
  // for a stall), calls on_stall there.
  StallWatch(
    std::function<void()> probe, std::function<void()> on_stall, std::chrono::milliseconds every,
    int ticks);
  ~StallWatch();
  StallWatch(const StallWatch &) = delete;
  StallWatch & operator=(const StallWatch &) = delete;

private:
  struct State
  {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    uint64_t started = 0, finished = 0;  // probe calls
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread prober_, judge_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__STALL_WATCH_HPP_
