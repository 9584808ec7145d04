/*
 * Polls service_is_ready() in slices of at most 10 ms until it holds, the context turns invalid or
 * the timeout runs out.
 */
#include "rclcpp/client.hpp"

#include <thread>

namespace rclcpp
{

bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout)
{
  auto context = endpoints_.context();
  const auto start = std::chrono::steady_clock::now();
  while (!service_is_ready()) {
    if (!context->is_valid()) {
      return false;
    }
    auto slice = std::chrono::nanoseconds(std::chrono::milliseconds(10));
    // A negative timeout waits without limit; 25 ms gives slices of roughly 10, 10 and 5 ms.
    if (timeout >= std::chrono::nanoseconds::zero()) {
      auto left = timeout - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) {
        return false;
      }
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    context->sleep_for(slice);
  }
  return true;
}

}  // namespace rclcpp
