#pragma once
// CAN frames through a full transmit queue. While the queue is full (after a burst of
// set-points) a raw CAN socket answers ENOBUFS, or EAGAIN when non-blocking, until the bus has
// drained it: a frame written once there is lost, a stop leaves the motor at its last speed and
// a lost set-point reads as a broken bus. So a frame is written again until it goes out or the
// time is up. Only write, clock_gettime and nanosleep are called: safe on the stop thread and in
// a signal handler.
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace korva {

constexpr int kCanStopRetryMs = 500;

// ENOBUFS, EAGAIN or EINTR: the frame may go out later.
bool canQueueFull(int error);
// The monotonic clock in ns, and the short pause between two tries (errno kept).
long long canClockNs();
void canRetryPause();

// attempt() is one write of the frame: the bytes written, or -1 with errno. It is made again
// while it fails with a full queue, for at most give_up_ms (0: once). True when all size bytes
// went out; errno tells the last failure otherwise.
template <class Attempt>
bool retryCanWrite(Attempt&& attempt, std::size_t size, int give_up_ms) {
  const long long give_up = canClockNs() + static_cast<long long>(give_up_ms) * 1000000LL;
  for (;;) {
    const ssize_t n = attempt();
    if (n == static_cast<ssize_t>(size)) return true;
    if (!(n < 0 && canQueueFull(errno)) || canClockNs() >= give_up) return false;
    canRetryPause();
  }
}

// True when the whole frame went out; errno tells the last failure otherwise.
bool writeCanStopFrame(int fd, const void* frame, std::size_t size, int give_up_ms = kCanStopRetryMs);

// The other frames of a program's bus (speeds, requests, torque), retried as a stop is. A queue
// that stays full (no node acknowledging) must not hold a writer up frame after frame: once a
// spell of it has outlasted the bound, each frame is tried once until one goes out again. A
// stop always gets its whole bound.
class CanSpell {
 public:
  explicit CanSpell(int give_up_ms = kCanStopRetryMs) : give_up_ms_(give_up_ms) {}

  template <class Attempt>
  bool write(Attempt&& attempt, std::size_t size) {
    const bool sent = retryCanWrite(attempt, size, outlasted_ ? 0 : give_up_ms_);
    const int error = errno;
    if (sent) {
      outlasted_ = false;
    } else if (canQueueFull(error)) {
      outlasted_ = true;
    }
    errno = error;
    return sent;
  }
  // The frame on fd.
  bool write(int fd, const void* frame, std::size_t size);

 private:
  const int give_up_ms_;
  std::atomic<bool> outlasted_{false};
};

}  // namespace korva
