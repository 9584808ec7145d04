// A folder of a test's board on a full file system: a small tmpfs holding the folder's files and
// a filler that takes every page left, mounted in a mount namespace of the calling thread's own.
// Programs that thread starts afterwards inherit it; nothing outside the test sees it.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korva::sim {

class FullFolder {
 public:
  explicit FullFolder(const std::string& folder, const char* size = "256k") : folder_(folder), filler_(folder + "/filler") {
    namespace fs = std::filesystem;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string held = folder + ".held";
    fs::copy(folder, held, fs::copy_options::recursive);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) return;
    mounted_ = true;
    fs::copy(held, folder, fs::copy_options::recursive);
    fs::remove_all(held);
    std::ofstream out(filler_, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  ~FullFolder() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;

  // False where this machine gives a test no mount namespace (the caller skips).
  bool mounted() const { return mounted_; }
  void makeRoom() { std::filesystem::remove(filler_); }
  // Room for that many pages, and no more.
  void leavePages(int pages) {
    namespace fs = std::filesystem;
    fs::resize_file(filler_, fs::file_size(filler_) / 4096 * 4096 - 4096 * pages);
  }
  void leaveOnePage() { leavePages(1); }

 private:
  std::string folder_, filler_;
  bool mounted_ = false;
};

}  // namespace korva::sim
