// A SocketCAN bus "can0" whose far end is a drive simulator: each socket the program opens is
// handed (SCM_RIGHTS) to the simulator listening on the unix socket the entry names.
//
//   - kind: can
//     drive: /sim/gim.sock        # under the board root
//
// Without a simulator listening the socket still opens, and every write to it fails.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <korva/sim/board.hpp>
#include <korva/sim/fake_can.hpp>

namespace {

void hand_over(const std::string& path, int fd) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char byte = 'c';
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      (void)::sendmsg(s, &msg, MSG_NOSIGNAL);
    }
    ::close(s);
  }
  ::close(fd);
}

void make(const YAML::Node& entry, korva::sim::board::Board& board) {
  const std::string drive = board.root() + korva::sim::board::required<std::string>(entry, "drive");
  if (drive.size() >= sizeof(sockaddr_un{}.sun_path)) throw std::runtime_error("drive socket path too long");
  board.publish("can0", std::make_shared<korva::sim::FakeCanBus>([drive](int fd) { hand_over(drive, fd); }));
}

}  // namespace

KORVA_SIM_BOARD_KIND(can, make)
