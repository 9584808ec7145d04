// Reaches devices the way third-party libraries do: plain libc calls and libgpiod, no Korva
// library. Each argument is one step; each prints one line, or "<step> error <errno text>".
//   i2c:PATH:ADDR:REG   select ADDR, write REG, read one byte
//   querycap:PATH       VIDIOC_QUERYCAP
//   stat:PATH           file type and device numbers
//   gpiod:PATH          libgpiod chip open, name, label and lines
//   read:PATH           the file's first line
//   mapped:WORD         whether a file mapped into this process has WORD in its path
//   write:PATH:TEXT     TEXT written to the file
//   mtime:PATH          the file's modification time
//   sleep:MS            a pause
//   env                 LD_PRELOAD as this program sees it
#include <fcntl.h>
#include <gpiod.h>
#include <linux/i2c-dev.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t c; (c = s.find(':', pos)) != std::string::npos; pos = c + 1) out.push_back(s.substr(pos, c - pos));
  out.push_back(s.substr(pos));
  return out;
}

int fail(const std::string& step) {
  std::printf("%s error %s\n", step.c_str(), std::strerror(errno));
  return 1;
}

// Fields first..last joined again: paths may hold ':' ("iio:device0").
std::string join(const std::vector<std::string>& a, size_t first, size_t last) {
  std::string out = a[first];
  for (size_t i = first + 1; i <= last; ++i) out += ":" + a[i];
  return out;
}

int run(const std::vector<std::string>& a) {
  const std::string& step = a[0];
  if (step == "i2c" && a.size() == 4) {
    int fd = open(a[1].c_str(), O_RDWR);
    if (fd < 0) return fail(step);
    uint8_t reg = static_cast<uint8_t>(std::stoi(a[3], nullptr, 0)), value = 0;
    if (ioctl(fd, I2C_SLAVE, std::stoi(a[2], nullptr, 0)) != 0 || write(fd, &reg, 1) != 1 || read(fd, &value, 1) != 1) {
      close(fd);
      return fail(step);
    }
    close(fd);
    std::printf("i2c 0x%02x\n", value);
  } else if (step == "querycap" && a.size() == 2) {
    int fd = open(a[1].c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return fail(step);
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
      close(fd);
      return fail(step);
    }
    close(fd);
    std::printf("querycap %s\n", reinterpret_cast<const char*>(cap.card));
  } else if (step == "stat" && a.size() == 2) {
    struct stat st {};
    if (stat(a[1].c_str(), &st) != 0) return fail(step);
    std::printf("stat %s %u:%u\n", S_ISCHR(st.st_mode) ? "chr" : S_ISREG(st.st_mode) ? "reg" : "other",
                major(st.st_rdev), minor(st.st_rdev));
  } else if (step == "gpiod" && a.size() == 2) {
    gpiod_chip* chip = gpiod_chip_open(a[1].c_str());
    if (chip == nullptr) return fail(step);
    std::printf("gpiod %s %s %u\n", gpiod_chip_name(chip), gpiod_chip_label(chip), gpiod_chip_num_lines(chip));
    gpiod_chip_close(chip);
  } else if (step == "read" && a.size() >= 2) {
    int fd = open(join(a, 1, a.size() - 1).c_str(), O_RDONLY);
    if (fd < 0) return fail(step);
    char buf[256] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) return fail(step);
    buf[strcspn(buf, "\n")] = 0;
    std::printf("read %s\n", buf);
  } else if (step == "mapped" && a.size() == 2) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return fail(step);
    bool found = false;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, maps)) {
      const char* file = std::strchr(line, '/');
      found = file != nullptr && std::strstr(file, a[1].c_str()) != nullptr;
    }
    std::fclose(maps);
    std::printf("mapped %s %s\n", a[1].c_str(), found ? "yes" : "no");
  } else if (step == "write" && a.size() >= 3) {
    int fd = open(join(a, 1, a.size() - 2).c_str(), O_WRONLY);
    if (fd < 0) return fail(step);
    const std::string& text = a.back();
    const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    if (n != static_cast<ssize_t>(text.size())) return fail(step);
    std::printf("write %s\n", text.c_str());
  } else if (step == "mtime" && a.size() >= 2) {
    struct stat st {};
    if (stat(join(a, 1, a.size() - 1).c_str(), &st) != 0) return fail(step);
    std::printf("mtime %lld.%09ld\n", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  } else if (step == "sleep" && a.size() == 2) {
    usleep(static_cast<useconds_t>(std::stoi(a[1]) * 1000));
    std::printf("sleep\n");
  } else if (step == "env") {
    const char* p = std::getenv("LD_PRELOAD");
    std::printf("env LD_PRELOAD=%s\n", p ? p : "(unset)");
  } else {
    std::printf("%s error unknown step\n", step.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 0;
  for (int i = 1; i < argc; ++i) rc |= run(split(argv[i]));
  std::fflush(stdout);
  return rc;
}
