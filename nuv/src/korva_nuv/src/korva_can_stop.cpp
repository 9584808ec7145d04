#include "korva_can_stop.hpp"

#include <time.h>

#include <cerrno>

#include <korva/hostio.hpp>

namespace korva {

namespace {

long long nowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

bool writeCanStopFrame(int fd, const void* frame, std::size_t size, int give_up_ms) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  const long long give_up = nowNs() + static_cast<long long>(give_up_ms) * 1000000LL;
  for (;;) {
    const ssize_t n = korva::hostio::write(fd, frame, size);
    if (n == static_cast<ssize_t>(size)) return true;
    const bool queue_full = n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (!queue_full || nowNs() >= give_up) return false;
    // One frame takes well under a millisecond on the bus: look again shortly.
    const int saved = errno;
    struct timespec pause {0, 1000000L};
    ::nanosleep(&pause, nullptr);
    errno = saved;
  }
}

}  // namespace korva
