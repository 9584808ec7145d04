/*
 * Both entry points, for a new thread or the calling one, request top-priority SCHED_FIFO through
 * raise() and report the outcome in a Start, which describe() turns into text.
 */
#include "korva_realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace korva::realtime {
namespace {

Start raise(pthread_t handle) {
  Start s;
  s.created = true;
  const int max = sched_get_priority_max(SCHED_FIFO);
  sched_param param{};
  param.sched_priority = max;
  // The error number comes back as the return value, not in errno, so rc is what describe() needs.
  const int rc = pthread_setschedparam(handle, SCHED_FIFO, &param);
  if (rc == 0) {
    s.realtime = true;
    s.priority = max;
  } else {
    s.error = rc;  // the thread keeps the scheduling it had
  }
  return s;
}

}  // namespace

std::string Start::describe() const {
  if (!created) return std::string("thread creation failed: ") + std::strerror(error);
  if (realtime) return "SCHED_FIFO priority " + std::to_string(priority);
  return std::string("normal scheduling (SCHED_FIFO refused: ") + std::strerror(error) + ")";
}

Start startThread(std::thread& thread, std::function<void()> body) {
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    Start s;
    // A zero code would make describe() print a success text for a failure, so EAGAIN replaces it.
    s.error = e.code().value() ? e.code().value() : EAGAIN;
    return s;
  } catch (const std::bad_alloc&) {
    Start s;
    s.error = ENOMEM;
    return s;
  }
  // body may already be running here, so its first steps can execute before the priority is
  // raised.
  return raise(thread.native_handle());
}

Start raiseCurrentThread() { return raise(pthread_self()); }

}  // namespace korva::realtime
