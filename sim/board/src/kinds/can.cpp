// kind: can. A SocketCAN interface for programs on platform/hostio: every
// socket(PF_CAN, SOCK_RAW, CAN_RAW) becomes a FakeCanSocket (sim/fakes) over a connection to
// the peer listener a simulator holds under the board root (korva::sim::CanPeerServer, e.g.
// sim_k8_motors), one 16-byte frame per packet.
//
//   - kind: can
//     interface: can0             # optional: the name SIOCGIFINDEX answers; "" for none
//     peer: /sim/can0.sock        # optional: without it the bus has nobody on it (writes fail)
//
// A peer that is not listening makes socket() fail with ENETDOWN. The sockets go through the
// fault of the interface's name ("can0" in the faults file). Publishes nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board.hpp>
#include <korva/sim/fake_can.hpp>

namespace {

using korva::sim::board::optional;

void make(const YAML::Node& entry, korva::sim::board::Board& board) {
  const auto interface = optional<std::string>(entry, "interface", "can0");
  const auto peer = optional<std::string>(entry, "peer", "");
  const std::string peer_path = peer.empty() ? "" : board.root() + peer;
  if (peer_path.size() >= sizeof(sockaddr_un{}.sun_path)) throw std::runtime_error("peer path too long");
  korva::sim::board::Board::fault(interface);  // a device of the faults file before any socket
  korva::hostio::fake::add_socket_domain(PF_CAN, [&board, interface, peer_path](int type, int protocol) {
    return board.open_gated(interface, [&]() -> std::shared_ptr<korva::hostio::FakeFile> {
      if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW || protocol != CAN_RAW) {
        errno = EPROTONOSUPPORT;
        return nullptr;
      }
      int pair[2];
      if (peer_path.empty()) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
        ::close(pair[1]);
        return std::make_shared<korva::sim::FakeCanSocket>(pair[0], interface);
      }
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0) return nullptr;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, peer_path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        errno = ENETDOWN;
        return nullptr;
      }
      return std::make_shared<korva::sim::FakeCanSocket>(fd, interface);
    });
  });
}

}  // namespace

KORVA_SIM_BOARD_KIND(can, make)
