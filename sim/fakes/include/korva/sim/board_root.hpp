// A temporary board root for one test: creates a fresh folder, points KORVA_ROOT at it for the
// fixture's lifetime (restoring the old value afterwards) and removes it again. Paths given to
// the helpers are system paths ("/proc/stat"); they land under the root.
#pragma once

#include <string>

namespace korva::sim {

class BoardRoot {
 public:
  BoardRoot();
  ~BoardRoot();
  BoardRoot(const BoardRoot&) = delete;
  BoardRoot& operator=(const BoardRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The host path of a system path.
  std::string path(const std::string& system_path) const;

  // Writes a file, creating its folders.
  void write(const std::string& system_path, const std::string& content) const;
  std::string read(const std::string& system_path) const;
  bool exists(const std::string& system_path) const;
  void mkdir(const std::string& system_path) const;
  void remove(const std::string& system_path) const;
  // A symbolic link at system_path pointing to target (a host path, e.g. "/proc").
  void symlink(const std::string& system_path, const std::string& target) const;
  void mkfifo(const std::string& system_path) const;

 private:
  std::string dir_;
  std::string saved_;
  bool had_saved_ = false;
};

}  // namespace korva::sim
