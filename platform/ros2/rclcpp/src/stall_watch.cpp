/*
 * Runs a probe over and over on one thread while a second thread checks at intervals whether a
 * call is still outstanding, and reports a stall at most once. Both share the call counters and
 * the stop flag under one mutex, which is released while the probe or the report runs.
 */
#include "rclcpp/detail/stall_watch.hpp"

namespace rclcpp
{
namespace detail
{

StallWatch::StallWatch(
  std::function<void()> probe, std::function<void()> on_stall, std::chrono::milliseconds every,
  int ticks)
{
  prober_ = std::thread([state = state_, probe = std::move(probe), every] {
        std::unique_lock<std::mutex> lock(state->mutex);
        while (!state->stop) {
          ++state->started;
          lock.unlock();
          probe();
          lock.lock();
          ++state->finished;
          state->wake.wait_for(lock, every, [&] {return state->stop;});
        }
      });
  judge_ = std::thread([state = state_, on_stall = std::move(on_stall), every, ticks] {
        std::unique_lock<std::mutex> lock(state->mutex);
        uint64_t pending = 0;
        int waited = 0;
        while (!state->wake.wait_for(lock, every, [&] {return state->stop;})) {
          if (state->finished == state->started) {
            waited = 0;
            continue;
          }
          // Only checks that find the same call unfinished add up; a newer one starts again at 1.
          // With ticks = 3, call 7 must be found pending three times in a row.
          waited = state->started == pending ? waited + 1 : 1;
          pending = state->started;
          if (waited >= ticks) {
            lock.unlock();
            on_stall();
            return;
          }
        }
      });
}

StallWatch::~StallWatch()
{
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  judge_.join();
  prober_.join();
}

}  // namespace detail
}  // namespace rclcpp
