// Debian 12's qemu-user does not translate IP_MULTICAST_IF and answers ENOPROTOOPT. Fast DDS sets
// it on every send socket and drops the socket when it fails, so emulated programs could send
// nothing. Loopback runs send no multicast: the option can be taken as set.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  using Fn = int (*)(int, int, int, const void*, socklen_t);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setsockopt"));
  const int rc = next(fd, level, name, value, length);
  if (rc != 0 && errno == ENOPROTOOPT && level == IPPROTO_IP && name == IP_MULTICAST_IF) return 0;
  return rc;
}
