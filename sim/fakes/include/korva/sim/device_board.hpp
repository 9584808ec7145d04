// A device board for end-to-end tests of a real program: the factory configuration tree in the
// board root, the board identity of a device type, /proc, the log folder, and the recording
// stubs first on PATH (inherited by the program and the tools it runs).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <korva/sim/board_root.hpp>

namespace korva::sim {

inline void layDeviceBoard(const BoardRoot& board, const std::string& device_type, const std::string& config_tree,
                           const std::string& stubs_bin) {
  std::filesystem::copy(config_tree, board.dir(), std::filesystem::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\n" + device_type + "\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  const char* path = std::getenv("PATH");
  setenv("PATH", (stubs_bin + ":" + (path ? path : "")).c_str(), 1);
}

// How often what stands in text (a program's output).
inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace korva::sim
