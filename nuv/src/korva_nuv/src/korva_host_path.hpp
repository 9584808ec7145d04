#pragma once
// Fixed absolute paths of the board, moved under KORVA_ROOT when it is set.
#include <cstdlib>
#include <string>

namespace KorvaCommon {

inline std::string hostPath(const std::string& path) {
  const char* root = std::getenv("KORVA_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path[0] != '/') return path;
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  // Already under the root: leave it, so resolving twice is harmless.
  if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/')) return path;
  return r + path;
}

}  // namespace KorvaCommon
