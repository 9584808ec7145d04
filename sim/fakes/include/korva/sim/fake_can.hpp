// A SocketCAN raw socket behind the device system-call layer of <korva/hostio.hpp>.
//
// FakeCanSocket answers what a program does with socket(PF_CAN, SOCK_RAW, CAN_RAW): the
// interface lookup (SIOCGIFINDEX), bind to an AF_CAN address, and reads and writes of whole
// 16-byte struct can_frame. Its descriptor is one end of a SOCK_SEQPACKET Unix socket (a
// socketpair end, or a connection to a simulator), so each frame stays one packet and poll
// works. An interface name other than the bus's gives ENODEV, as the kernel does; a write before
// bind gives ENXIO, one of another size EINVAL, one the peer cannot take now ENOBUFS.
//
// FakeCanBus registers the PF_CAN domain for a unit test: every socket the code opens gets a
// fresh socketpair, whose other end the test takes with peer().
#pragma once

#include <linux/can.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korva/hostio_fake.hpp>

namespace korva::sim {

class FakeCanSocket : public korva::hostio::FakeFile {
 public:
  static constexpr int kIfIndex = 1;

  // own_fd: a SOCK_SEQPACKET descriptor, owned from now on. interface: the bus name the
  // lookup answers ("" for a board without one).
  FakeCanSocket(int own_fd, std::string interface);

  ssize_t read(void* buf, size_t count) override;
  ssize_t write(const void* buf, size_t count) override;
  int ioctl(unsigned long request, void* arg) override;
  int bind(const struct sockaddr* addr, socklen_t addrlen) override;
  int setsockopt(int level, int optname, const void* optval, socklen_t optlen) override;

 private:
  std::string interface_;
  std::mutex mutex_;
  bool bound_ = false;
};

class FakeCanBus {
 public:
  explicit FakeCanBus(std::string interface = "can0");
  ~FakeCanBus();
  FakeCanBus(const FakeCanBus&) = delete;
  FakeCanBus& operator=(const FakeCanBus&) = delete;

  // The test's end of the n-th socket opened (0 first); -1 when none came within the time.
  int peer(size_t n = 0, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

 private:
  struct Peers {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<int> fds;
  };
  std::shared_ptr<Peers> peers_ = std::make_shared<Peers>();
};

// One frame from a peer end; false when none arrived within the time.
bool readCanFrame(int fd, struct can_frame& frame, std::chrono::milliseconds timeout);
// One frame to a peer end (MSG_NOSIGNAL: a closed program end is an error, not a signal).
bool writeCanFrame(int fd, const struct can_frame& frame);

}  // namespace korva::sim
