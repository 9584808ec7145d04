#include "korva/sim/fake_can.hpp"

#include <linux/can.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <korva/hostio_fake.hpp>

namespace korva::sim {
namespace {

constexpr int kCan0Index = 1;

class CanSocketFile : public hostio::FakeFile {
 public:
  CanSocketFile(int own_fd, bool link_up) : FakeFile(own_fd), link_up_(link_up) {}

  int ioctl(unsigned long request, void* arg) override {
    if (request != SIOCGIFINDEX) {
      errno = ENOTTY;
      return -1;
    }
    auto* ifr = static_cast<struct ifreq*>(arg);
    if (!link_up_ || std::strncmp(ifr->ifr_name, "can0", IFNAMSIZ) != 0) {
      errno = ENODEV;
      return -1;
    }
    ifr->ifr_ifindex = kCan0Index;
    return 0;
  }

  // A bus end that went away fails the write; it must not raise SIGPIPE in the program.
  ssize_t write(const void* buf, size_t count) override { return ::send(fd(), buf, count, MSG_NOSIGNAL); }

  int bind(const struct sockaddr* addr, socklen_t addrlen) override {
    if (addr == nullptr || addrlen < sizeof(struct sockaddr_can) || addr->sa_family != AF_CAN) {
      errno = EINVAL;
      return -1;
    }
    const auto* can = reinterpret_cast<const struct sockaddr_can*>(addr);
    if (!link_up_ || can->can_ifindex != kCan0Index) {
      errno = ENODEV;
      return -1;
    }
    return 0;
  }

 private:
  bool link_up_;
};

}  // namespace

FakeCanBus::FakeCanBus(std::function<void(int)> on_open, bool link_up) : on_open_(std::move(on_open)) {
  hostio::fake::add_socket_domain(PF_CAN, [this, link_up](int, int) -> std::shared_ptr<hostio::FakeFile> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    if (on_open_) {
      on_open_(sv[1]);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      peers_.push_back(sv[1]);
    }
    return std::make_shared<CanSocketFile>(sv[0], link_up);
  });
}

FakeCanBus::~FakeCanBus() {
  hostio::fake::remove_socket_domain(PF_CAN);
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : peers_) ::close(fd);
}

int FakeCanBus::take_peer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (peers_.empty()) return -1;
  const int fd = peers_.front();
  peers_.pop_front();
  return fd;
}

}  // namespace korva::sim
