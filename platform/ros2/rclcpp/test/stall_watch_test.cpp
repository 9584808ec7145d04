// The stall watch calls its stall handler only for a probe that stops returning.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <rclcpp/detail/stall_watch.hpp>

using namespace std::chrono_literals;
using rclcpp::detail::StallWatch;

TEST(StallWatch, OnlyAProbeThatStopsReturningIsAStall)
{
  // Probes that return, however slowly within the bound, are no stall: each takes twice the
  // period, the bound is a hundred periods (a busy machine or a sanitizer may stretch a sleep).
  {
    std::atomic<int> probes{0}, stalls{0};
    StallWatch watch([&] {std::this_thread::sleep_for(20ms); ++probes;}, [&] {++stalls;}, 10ms, 100);
    while (probes < 20) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(stalls, 0);
  }
  // One that never returns (until let go) is.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stalled;
  auto stall = stalled.get_future();
  {
    StallWatch watch([released] {released.wait();}, [&] {stalled.set_value();}, 10ms, 5);
    EXPECT_EQ(stall.wait_for(10s), std::future_status::ready);
    release.set_value();
  }
}
