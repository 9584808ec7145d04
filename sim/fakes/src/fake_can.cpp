/*
 * Simulates a raw CAN interface with Unix socket pairs. While a FakeCanBus lives, opening a raw
 * CAN socket through the hostio fakes yields a FakeCanSocket on one end of a pair, and the other
 * end joins a list that the test reaches through peer(). With readCanFrame and writeCanFrame the
 * test then plays the other node on the bus. A socket must be bound before it can write. The pair
 * is SOCK_SEQPACKET, so one send is one frame to the receiver.
 */
#include "korva/sim/fake_can.hpp"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korva::sim {

FakeCanSocket::FakeCanSocket(int own_fd, std::string interface)
    : korva::hostio::FakeFile(own_fd), interface_(std::move(interface)) {}

ssize_t FakeCanSocket::read(void* buf, size_t count) {
  // A larger buffer is fine but still gets a single frame; a smaller one is refused before
  // anything is taken from the queue.
  if (count < sizeof(struct can_frame)) {
    errno = EINVAL;
    return -1;
  }
  return ::recv(fd(), buf, sizeof(struct can_frame), 0);
}

ssize_t FakeCanSocket::write(const void* buf, size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock covers just the flag, so the send below runs without it.
    if (!bound_) {
      errno = ENXIO;
      return -1;
    }
  }
  if (count != sizeof(struct can_frame)) {
    errno = EINVAL;
    return -1;
  }
  // A full transmit queue refuses the frame rather than blocking, as a CAN socket does.
  const ssize_t n = ::send(fd(), buf, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ENOBUFS;
  return n;
}

int FakeCanSocket::ioctl(unsigned long request, void* arg) {
  if (request != SIOCGIFINDEX) return korva::hostio::FakeFile::ioctl(request, arg);
  auto* ifr = static_cast<struct ifreq*>(arg);
  // An empty interface_ stands for a machine without a CAN interface: every name lookup then ends
  // in ENODEV.
  if (interface_.empty() || strncmp(ifr->ifr_name, interface_.c_str(), IFNAMSIZ) != 0) {
    errno = ENODEV;
    return -1;
  }
  ifr->ifr_ifindex = kIfIndex;
  return 0;
}

int FakeCanSocket::bind(const struct sockaddr* addr, socklen_t addrlen) {
  if (addr == nullptr || addrlen < sizeof(struct sockaddr_can)) {
    errno = EINVAL;
    return -1;
  }
  const auto* can = reinterpret_cast<const struct sockaddr_can*>(addr);
  if (can->can_family != AF_CAN) {
    errno = EINVAL;
    return -1;
  }
  // Index 0 binds to every interface; there is one, when there is any.
  if (interface_.empty() || (can->can_ifindex != 0 && can->can_ifindex != kIfIndex)) {
    errno = ENODEV;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  bound_ = true;
  return 0;
}

// Options are accepted and dropped, so a receive filter has no effect here.
int FakeCanSocket::setsockopt(int, int, const void*, socklen_t) { return 0; }

FakeCanBus::FakeCanBus(std::string interface) {
  korva::hostio::fake::add_socket_domain(
      PF_CAN, [peers = peers_, interface](int type, int protocol) -> std::shared_ptr<korva::hostio::FakeFile> {
        if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW || protocol != CAN_RAW) {
          errno = EPROTONOSUPPORT;
          return nullptr;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
        {
          std::lock_guard<std::mutex> lock(peers->mutex);
          // Sockets are listed in the order they were opened. The bus owns these ends and closes
          // them in its destructor.
          peers->fds.push_back(pair[1]);
        }
        peers->added.notify_all();
        return std::make_shared<FakeCanSocket>(pair[0], interface);
      });
}

FakeCanBus::~FakeCanBus() {
  // The domain goes first, so later opens no longer reach this factory while the list is emptied.
  korva::hostio::fake::remove_socket_domain(PF_CAN);
  std::lock_guard<std::mutex> lock(peers_->mutex);
  for (int fd : peers_->fds) ::close(fd);
  peers_->fds.clear();
}

int FakeCanBus::peer(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(peers_->mutex);
  // n counts from 0: peer(1, ...) waits until two sockets have been opened. The descriptor stays
  // owned by the bus, so the caller must not close it.
  if (!peers_->added.wait_for(lock, timeout, [&] { return peers_->fds.size() > n; })) return -1;
  return peers_->fds[n];
}

bool readCanFrame(int fd, struct can_frame& frame, std::chrono::milliseconds timeout) {
  struct pollfd p {fd, POLLIN, 0};
  // A hang-up without data also ends the poll, hence the separate check for POLLIN.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || !(p.revents & POLLIN)) return false;
  return ::recv(fd, &frame, sizeof frame, 0) == static_cast<ssize_t>(sizeof frame);
}

bool writeCanFrame(int fd, const struct can_frame& frame) {
  // MSG_NOSIGNAL turns a closed far end into a false result; without it SIGPIPE could end the test
  // process.
  return ::send(fd, &frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
}

}  // namespace korva::sim
