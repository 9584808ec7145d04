// A test's own preload, put before the board simulator: it fails chosen reads of the BNO055
// (the chip at 0x28) while its others answer, which the board's faults cannot do (they fail a
// whole bus). An SMBus read that starts at a register listed in "$KORVA_ROOT/sim/bno055_failing"
// (one hex register per line, read again whenever the file changes) fails with EIO.
// It stands in front of the hardware library's system-call seam, the way the library reaches
// the board simulator's fakes.
#include <dlfcn.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <korva/hostio.hpp>

namespace {

constexpr int kBno055 = 0x28;
constexpr int kDescriptors = 4096;

struct Failing {
  std::mutex lock;
  std::string file;
  timespec changed{};
  off_t size = -1;
  std::array<bool, 256> registers{};

  // Whether reads from reg fail now; the file is read again when it changed.
  bool fails(unsigned reg) {
    std::lock_guard<std::mutex> g(lock);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) st.st_size = -1;
    if (st.st_size != size || st.st_mtim.tv_sec != changed.tv_sec || st.st_mtim.tv_nsec != changed.tv_nsec) {
      size = st.st_size;
      changed = st.st_mtim;
      registers.fill(false);
      std::ifstream in(file);
      std::string word;
      while (in >> word) registers[std::stoul(word, nullptr, 16) & 0xFF] = true;
    }
    return registers[reg & 0xFF];
  }
};

Failing& failing() {
  static auto* f = [] {
    auto* made = new Failing;
    const char* root = std::getenv("KORVA_ROOT");
    made->file = std::string(root ? root : "") + "/sim/bno055_failing";
    return made;
  }();
  return *f;
}

std::array<std::atomic<int>, kDescriptors>& selected() {
  static auto* chips = new std::array<std::atomic<int>, kDescriptors>();  // the chip each bus descriptor selected
  return *chips;
}

}  // namespace

namespace korva::hostio {

int ioctl(int fd, unsigned long request, void* arg) {
  using Next = int (*)(int, unsigned long, void*);
  static const auto next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "_ZN5korva6hostio5ioctlEimPv"));
  if (fd >= 0 && fd < kDescriptors) {
    if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
      selected()[fd] = static_cast<int>(reinterpret_cast<unsigned long>(arg));
    } else if (request == I2C_SMBUS && selected()[fd] == kBno055) {
      const auto* smbus = static_cast<const i2c_smbus_ioctl_data*>(arg);
      if (smbus->read_write == I2C_SMBUS_READ && failing().fails(smbus->command)) {
        errno = EIO;
        return -1;
      }
    }
  }
  return next(fd, request, arg);
}

}  // namespace korva::hostio
