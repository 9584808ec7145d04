// Runs a callable on a second thread and gives up waiting for it after a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace KorvaIO {
namespace Util {
namespace Func {

// The callable receives a stop flag, raised at the time-out; it should check it regularly and
// end on its own, because the call returns without waiting for it.
template <typename Callable>
bool RunWithTimeout(Callable&& callable, unsigned int timeoutMs, unsigned int periodMs)
{
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> result = promise->get_future();
  std::thread([fn = std::forward<Callable>(callable), stop, promise]() mutable {
    try {
      promise->set_value(static_cast<bool>(fn(*stop)));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();

  const unsigned int period = periodMs == 0 ? 1 : periodMs;
  unsigned int elapsed = 0;
  for (;;) {
    if (elapsed >= timeoutMs) {
      stop->store(true);
      return false;
    }
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return result.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(period));
    elapsed += period;
  }
}

}  // namespace Func
}  // namespace Util
}  // namespace KorvaIO
