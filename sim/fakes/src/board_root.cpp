/*
 * Gives a test a private directory that stands in for the file system root. The constructor
 * creates it and puts its path into KORVA_ROOT; the destructor puts the variable back and deletes
 * the tree. System paths go through path(), which places them below that directory. The operations
 * that create something make missing parent folders first, so a test can call them in any order.
 * The environment belongs to the whole process, so roots that overlap in time must go in reverse
 * order of creation.
 */
#include "korva/sim/board_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace korva::sim {

BoardRoot::BoardRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so templ holds the real
  // directory name afterwards.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korva_board_XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("BoardRoot: mkdtemp failed");
  dir_ = templ;
  if (const char* old = std::getenv("KORVA_ROOT")) {
    saved_ = old;
    // Tells a KORVA_ROOT that was set but empty from one that was not set: the first is restored,
    // the second is unset again.
    had_saved_ = true;
  }
  ::setenv("KORVA_ROOT", dir_.c_str(), 1);
}

BoardRoot::~BoardRoot() {
  if (had_saved_) ::setenv("KORVA_ROOT", saved_.c_str(), 1);
  else ::unsetenv("KORVA_ROOT");
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  fs::remove_all(dir_, ec);
}

std::string BoardRoot::path(const std::string& system_path) const {
  // "etc/x" and "/etc/x" both become dir_ + "/etc/x".
  if (system_path.empty() || system_path[0] != '/') return dir_ + "/" + system_path;
  return dir_ + system_path;
}

void BoardRoot::write(const std::string& system_path, const std::string& content) const {
  const fs::path p = path(system_path);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("BoardRoot: cannot write " + p.string());
  out << content;
}

std::string BoardRoot::read(const std::string& system_path) const {
  // A file that cannot be opened reads as an empty string, just as an empty file does; exists()
  // tells them apart.
  std::ifstream in(path(system_path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool BoardRoot::exists(const std::string& system_path) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as existing.
  return fs::exists(fs::symlink_status(path(system_path), ec));
}

void BoardRoot::mkdir(const std::string& system_path) const { fs::create_directories(path(system_path)); }

void BoardRoot::remove(const std::string& system_path) const {
  std::error_code ec;
  fs::remove_all(path(system_path), ec);
}

void BoardRoot::symlink(const std::string& system_path, const std::string& target) const {
  const fs::path p = path(system_path);
  fs::create_directories(p.parent_path());
  // The target is stored as given and does not pass through path(), so an absolute target leads
  // out of the board root.
  fs::create_symlink(target, p);
}

void BoardRoot::mkfifo(const std::string& system_path) const {
  const fs::path p = path(system_path);
  fs::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("BoardRoot: mkfifo failed for " + p.string());
}

}  // namespace korva::sim
