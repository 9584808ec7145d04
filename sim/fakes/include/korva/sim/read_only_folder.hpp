#pragma once
// A folder of a board root mounted read-only (as an SD card the kernel remounted read-only after
// an error) in a mount namespace of the calling process's own: the programs it starts inherit
// it, nothing outside the test sees it, and it goes with the process. Each test case runs in a
// process of its own, so one case's namespace never reaches another.
#include <sys/mount.h>
#include <sched.h>

#include <string>

namespace korva::sim {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    bound_ = true;
    mounted_ = remount(MS_RDONLY);
  }
  ~ReadOnlyFolder() {
    if (bound_) umount2(folder_.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // False where the machine allows no mount namespace: the caller skips.
  bool mounted() const { return mounted_; }
  // The card mended (remounted read-write) while the programs run.
  bool makeWritable() { return remount(0); }

 private:
  bool remount(unsigned long flags) {
    return mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | flags, nullptr) == 0;
  }

  std::string folder_;
  bool bound_ = false;
  bool mounted_ = false;
};

}  // namespace korva::sim
