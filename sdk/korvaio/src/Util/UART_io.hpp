// Device calls of the library's serial code (UART, NMEA engine, receivers, sonar), all through
// the platform's device system-call layer; open() resolves fixed paths through the board root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <string>

#include <korva/hostio.hpp>

namespace KorvaIO {
namespace Util {
namespace SerialIO {

inline int Open(const std::string& path, int flags) { return korva::hostio::open(path, flags); }
inline int Close(int fd) { return korva::hostio::close(fd); }
inline ssize_t Read(int fd, void* buf, size_t n) { return korva::hostio::read(fd, buf, n); }
inline ssize_t Write(int fd, const void* buf, size_t n) { return korva::hostio::write(fd, buf, n); }

// Bytes waiting in the input queue; 0 when the query fails.
inline int BytesWaiting(int fd)
{
  int n = 0;
  if (fd < 0 || korva::hostio::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Waits up to timeoutMs for input; true when something (data or a hang-up) is pending.
inline bool WaitReadable(int fd, int timeoutMs)
{
  if (fd < 0) return false;
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  return korva::hostio::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace SerialIO
}  // namespace Util
}  // namespace KorvaIO
