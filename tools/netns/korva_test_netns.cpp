// Runs a test program in a network namespace of its own with loopback up, so tests that listen
// on the programs' fixed ports never meet another test or a running demo. Without the right
// to unshare (not root), runs the program as it is.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace {

bool loopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: korva_test_netns PROGRAM [ARG...]\n");
    return 2;
  }
  const char* inside = std::getenv("KORVA_TEST_NETNS");
  if (!(inside && std::strcmp(inside, "1") == 0)) {
    if (unshare(CLONE_NEWNET) == 0 && loopbackUp()) {
      setenv("KORVA_TEST_NETNS", "1", 1);
    } else {
      setenv("KORVA_TEST_NETNS", "0", 1);
    }
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "korva_test_netns: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
