/*
 * Translates between system paths and their place under the board root. The root is read from the
 * environment on each call, so nothing is cached.
 */
#include "korva/hostio.hpp"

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
  // Demanding the '/' keeps root "/tmp/b" from claiming "/tmp/board/x"; the root itself is not
  // under itself.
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

}  // namespace korva::hostio
