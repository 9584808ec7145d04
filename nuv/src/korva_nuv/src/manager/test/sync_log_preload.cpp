// Test-only preload: writes a line to $KORVA_SYNC_LOG for each fsync ("fsync <file>") and each
// exchanging rename ("exchange <from> <to>"), in the order they are made, so that a test can see
// what reached the disk before a folder was put in place. Never linked, never installed.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

void note(const std::string& line) {
  const char* log = getenv("KORVA_SYNC_LOG");
  if (log == nullptr) return;
  const int saved = errno;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
  }
  errno = saved;
}

std::string fileOf(int fd) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  note("fsync " + fileOf(fd));
  return real(fd);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(
      dlsym(RTLD_NEXT, "renameat2"));
  if ((flags & RENAME_EXCHANGE) != 0) note(std::string("exchange ") + from + " " + to);
  return real(from_dir, from, to_dir, to, flags);
}
