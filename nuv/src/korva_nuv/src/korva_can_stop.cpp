/*
 * Writes a CAN frame again while the transmit queue is full, timing the tries with the monotonic
 * clock and sleeping a millisecond between them; a negative descriptor is refused with EBADF
 * before any try.
 */
#include "korva_can_stop.hpp"

#include <time.h>

#include <korva/hostio.hpp>

namespace korva {

bool canQueueFull(int error) {
  return error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

long long canClockNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // The cast comes first, so the product is 64 bits wide even where time_t has 32.
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void canRetryPause() {
  // One frame takes well under a millisecond on the bus: look again shortly.
  const int saved = errno;
  struct timespec pause {0, 1000000L};
  ::nanosleep(&pause, nullptr);
  errno = saved;
}

bool writeCanStopFrame(int fd, const void* frame, std::size_t size, int give_up_ms) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  return retryCanWrite([&] { return korva::hostio::write(fd, frame, size); }, size, give_up_ms);
}

bool CanSpell::write(int fd, const void* frame, std::size_t size) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  return write([&] { return korva::hostio::write(fd, frame, size); }, size);
}

}  // namespace korva
