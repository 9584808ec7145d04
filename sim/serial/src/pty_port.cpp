/*
 * Creates a pseudo-terminal, keeps its master end and offers the slave path as a serial port that
 * another program can open. The constructor prepares the line, and linkInto can give the slave a
 * second path under a board directory. Reads, writes and polls then work on the non-blocking
 * master descriptor. Whether a client listens, and at which speed, is asked of the kernel at each
 * call, so it is not stored here.
 */
#include "korva/sim/pty_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace korva::sim {

// The B constants are codes rather than rates, hence the table. A speed outside it gives 0, which
// clientBaud also returns when the attributes cannot be read.
unsigned int baudFromSpeed(unsigned int speed)
{
  switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

PtyPort::PtyPort()
{
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("pty: cannot create a pseudo-terminal");
  char name[128];
  if (ptsname_r(master_, name, sizeof(name)) != 0) throw std::runtime_error("pty: no slave name");
  slave_ = name;
  // Open the slave once: raw line (no echo of what we send) and the hang-up state that tells
  // us nobody listens yet.
  int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY);
  if (s >= 0) {
    struct termios t {};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(s, TCSANOW, &t);
    ::close(s);
  }
}

PtyPort::~PtyPort()
{
  if (master_ >= 0) ::close(master_);
}

std::string PtyPort::linkInto(const std::string& board_root, const std::string& port) const
{
  namespace fs = std::filesystem;
  // Without relative_path an absolute port would replace the root: /tmp/b and /dev/ttyS1 give
  // /tmp/b/dev/ttyS1.
  fs::path link = fs::path(board_root) / fs::path(port).relative_path();
  fs::create_directories(link.parent_path());
  std::error_code ec;
  // create_symlink throws if the path exists, so an old link goes first; the error code makes a
  // missing one no failure.
  fs::remove(link, ec);
  fs::create_symlink(slave_, link);
  return link.string();
}

bool PtyPort::clientAttached() const
{
  struct pollfd p {};
  p.fd = master_;
  p.events = POLLIN;
  if (::poll(&p, 1, 0) < 0) return false;
  // poll reports POLLHUP without being asked for it.
  return (p.revents & POLLHUP) == 0;
}

std::vector<unsigned char> PtyPort::readAvailable()
{
  std::vector<unsigned char> out;
  unsigned char buf[512];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof(buf));
    // Ends when nothing is left to read or the slave is closed; bytes gathered so far are still
    // returned.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void PtyPort::write(const void* data, std::size_t n)
{
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(master_, p, n);
    // A full line drops the rest instead of blocking the caller.
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

bool PtyPort::waitReadable(int timeout_ms) const
{
  struct pollfd p {};
  p.fd = master_;
  p.events = POLLIN;
  int r = ::poll(&p, 1, timeout_ms);
  return r > 0 && (p.revents & POLLIN) != 0;
}

unsigned int PtyPort::clientBaud() const
{
  struct termios t {};
  if (tcgetattr(master_, &t) != 0) return 0;
  return baudFromSpeed(cfgetospeed(&t));
}

}  // namespace korva::sim
