// A GIM drive on a simulated CAN bus. It listens on a unix socket; the board simulator hands it
// the far end of each CAN socket the program opens (the newest one is served). Requests come
// with identifier 1, replies go out with identifier 0.
//
//   sim_gim_drive --socket ROOT/sim/gim.sock [--fault N] [--silent] [--angle RAD]
//
// START (0x91) and STOP (0x92) switch the torque, 0x93-0x95 select the mode (0x94 doubles as
// the velocity frame), the shaft angle integrates the last velocity while the torque is on,
// 0xA2 answers parameter 1.0, 0xB2 the fault byte, 0xB4 the angle. Each received frame is
// printed as "rx ID: B0 B1 ... B7" on standard output.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Frame {
  uint32_t id = 0;
  uint8_t len = 8;
  uint8_t pad[3] = {0, 0, 0};
  uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int receiveFd(int conn) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(conn, &msg, 0) <= 0) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

void putFloat(uint8_t* at, float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(b >> (8 * i));
}

float getFloat(const uint8_t* at) {
  uint32_t b = 0;
  for (int i = 0; i < 4; ++i) b |= static_cast<uint32_t>(at[i]) << (8 * i);
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int fault = 0;
  bool silent = false;
  double angle = 0.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--fault" && i + 1 < argc) {
      fault = std::atoi(argv[++i]) & 0xFF;
    } else if (a == "--angle" && i + 1 < argc) {
      angle = std::atof(argv[++i]);
    } else if (a == "--silent") {
      silent = true;
    } else {
      std::fprintf(stderr, "usage: sim_gim_drive --socket PATH [--fault N] [--silent] [--angle RAD]\n");
      return 2;
    }
  }
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "sim_gim_drive: a --socket path (below %zu bytes) is needed\n", sizeof(sockaddr_un{}.sun_path));
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
    std::perror("sim_gim_drive: listen");
    return 1;
  }
  std::printf("sim_gim_drive: listening on %s\n", path.c_str());
  std::fflush(stdout);

  int bus = -1;
  bool torque = false;
  float velocity = 0.0f;
  auto last = std::chrono::steady_clock::now();
  while (!g_stop) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {bus, POLLIN, 0}};
    const int n = ::poll(fds, bus >= 0 ? 2 : 1, 20);
    const auto now = std::chrono::steady_clock::now();
    if (torque) angle += velocity * std::chrono::duration<double>(now - last).count();
    last = now;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn >= 0) {
        const int fd = receiveFd(conn);
        ::close(conn);
        if (fd >= 0) {
          if (bus >= 0) ::close(bus);
          bus = fd;
          std::printf("sim_gim_drive: bus connected\n");
          std::fflush(stdout);
        }
      }
      continue;
    }
    if (bus < 0 || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
    Frame f;
    const ssize_t got = ::read(bus, &f, sizeof f);
    if (got <= 0) {
      ::close(bus);
      bus = -1;
      torque = false;
      continue;
    }
    if (got != sizeof f) continue;
    std::printf("rx %u:", f.id);
    for (uint8_t b : f.data) std::printf(" %02X", b);
    std::printf("\n");
    std::fflush(stdout);
    if (f.id != 1) continue;
    Frame r;
    bool answer = false;
    switch (f.data[0]) {
      case 0x91: torque = true; break;
      case 0x92: torque = false; velocity = 0.0f; break;
      case 0x94: velocity = getFloat(&f.data[1]); break;
      case 0xA2:
        r.data[0] = 0xA2;
        r.data[1] = f.data[1];
        r.data[3] = 0x03;  // 1.000
        r.data[4] = 0xE8;
        answer = true;
        break;
      case 0xB2:
        r.data[0] = 0xB2;
        r.data[2] = static_cast<uint8_t>(fault);
        answer = true;
        break;
      case 0xB4:
        r.data[0] = 0xB4;
        r.data[1] = 0x13;
        putFloat(&r.data[4], static_cast<float>(angle));
        answer = true;
        break;
      default: break;
    }
    if (answer && !silent) (void)::send(bus, &r, sizeof r, MSG_NOSIGNAL);
  }
  if (bus >= 0) ::close(bus);
  ::close(listener);
  ::unlink(path.c_str());
  return 0;
}
