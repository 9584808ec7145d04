#include "korva/hostio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

namespace korva::hostio {

std::string root() {
  const char* env = std::getenv("KORVA_ROOT");
  if (env == nullptr) return {};
  std::string r = env;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

static bool under(const std::string& p, const std::string& r) {
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::string path(const std::string& system_path) {
  const std::string r = root();
  if (r.empty() || system_path.empty() || system_path[0] != '/' || under(system_path, r)) {
    return system_path;
  }
  return r + system_path;
}

std::string system_path(const std::string& host_path) {
  const std::string r = root();
  if (!r.empty() && under(host_path, r)) return host_path.substr(r.size());
  return host_path;
}

bool readSmallFile(const std::string& system_path, std::size_t max_bytes, std::string& text) {
  text.clear();
  const int fd = ::open(path(system_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Kernel files report no size: read until the end, one byte past the limit at most.
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - text.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) text.clear();
  return ok;
}

}  // namespace korva::hostio
