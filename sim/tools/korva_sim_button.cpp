// korva-sim-button: presses the simulated reset button of a board root (the button entry of
// its board simulator file; the preloaded program must be running).
//
//   korva-sim-button press | release | bounce [N] | hold SECONDS | status
//
// Talks to $KORVA_ROOT/sim/button.sock (or --socket PATH), prints the answer and exits 0 when
// it is "ok", 1 otherwise, 2 for bad arguments.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "korva-sim-button: %s\n"
               "usage: korva-sim-button [--socket PATH] press | release | bounce [N] | hold SECONDS | status\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
    socket_path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage("no command");
  std::string text;
  for (; i < argc; ++i) text += std::string(text.empty() ? "" : " ") + argv[i];
  if (socket_path.empty()) {
    const char* root = std::getenv("KORVA_ROOT");
    if (root == nullptr || *root == 0) return usage("KORVA_ROOT is not set (or give --socket)");
    socket_path = std::string(root) + "/sim/button.sock";
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return usage("socket path too long");
  std::strcpy(addr.sun_path, socket_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "korva-sim-button: cannot reach %s: %s (is the program on the board simulator running?)\n",
                 socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  text += "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "korva-sim-button: send failed: %s\n", std::strerror(errno));
    return 1;
  }
  std::string reply;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  std::fputs(reply.c_str(), stdout);
  return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}
