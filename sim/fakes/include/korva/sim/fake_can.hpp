// A fake SocketCAN bus for PF_CAN sockets made through <korva/hostio.hpp>.
//
//   korva::sim::FakeCanBus bus;            // registers PF_CAN until it goes
//   int s = korva::hostio::socket(PF_CAN, SOCK_RAW, CAN_RAW);
//   int drive = bus.take_peer();           // the far end: 16-byte struct can_frame records
//
// Every socket is one end of its own socketpair(AF_UNIX, SOCK_SEQPACKET), so each write of a
// frame arrives as one record at the far end and the far end's records are read as frames.
// SIOCGIFINDEX answers "can0" (index 1) and bind accepts an AF_CAN address with that index;
// another interface name, or a bus built without a link, gives ENODEV as the kernel does.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace korva::sim {

class FakeCanBus {
 public:
  // on_open receives the far end of each new socket and owns it from then on; without one,
  // the far ends queue up for take_peer().
  explicit FakeCanBus(std::function<void(int peer_fd)> on_open = {}, bool link_up = true);
  ~FakeCanBus();
  FakeCanBus(const FakeCanBus&) = delete;
  FakeCanBus& operator=(const FakeCanBus&) = delete;

  // The far end of the oldest socket not yet taken (caller closes it); -1 when none.
  int take_peer();

 private:
  std::function<void(int)> on_open_;
  std::mutex mutex_;
  std::deque<int> peers_;
};

}  // namespace korva::sim
