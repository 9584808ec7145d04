// Reaches devices the way third-party libraries do: plain libc calls and libgpiod (CAN sockets,
// which only hostio callers have, through hostio). Each argument is one step; each prints one
// line, or "<step> error <errno text>". Devices and files stay open from their first step on, as
// programs keep them.
//   i2c:PATH:ADDR:REG   select ADDR, write REG, read one byte
//   querycap:PATH       VIDIOC_QUERYCAP
//   stat:PATH           file type and device numbers
//   gpiod:PATH          libgpiod chip open, name, label and lines
//   gpioget:PATH:LINE   the line's level through a libgpiod line request
//   can:IFACE           one frame sent on a raw CAN socket bound to IFACE
//   read:PATH           the file's first line
//   mapped:WORD         whether a file mapped into this process has WORD in its path
//   write:PATH:TEXT     TEXT written to the file
//   mtime:PATH          the file's modification time
//   sleep:MS            a pause
//   faults:TEXT         TEXT written to $KORVA_ROOT/sim/faults, ';' between lines
//   until:WORD:STEP     STEP again every 5 ms until its line holds WORD (at most 10 s)
//   atleast:MS:STEP     STEP, its line after "atleast MS" when it took MS or longer, else "quick"
//   env                 LD_PRELOAD as this program sees it
#include <fcntl.h>
#include <gpiod.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/i2c-dev.h>
#include <net/if.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <korva/hostio.hpp>

namespace {

// Lines requested by gpioget stay held between steps, as a program holds them; closed at the end.
std::map<std::string, gpiod_line*> gpio_lines;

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

// A descriptor opened once per path and kept.
int held(const std::string& path, int flags) {
  static std::map<std::string, int> fds;
  auto it = fds.find(path);
  if (it != fds.end()) return it->second;
  const int fd = open(path.c_str(), flags);
  if (fd >= 0) fds[path] = fd;
  return fd;
}

int run(const std::vector<std::string>& a);

// The step's printed line, taken from what run() writes.
std::string quiet(const std::vector<std::string>& a) {
  std::fflush(stdout);
  char* text = nullptr;
  size_t size = 0;
  FILE* saved = stdout;
  stdout = open_memstream(&text, &size);
  run(a);
  std::fclose(stdout);
  stdout = saved;
  std::string line(text, size);
  std::free(text);
  return line;
}

int run(const std::vector<std::string>& a) {
  const std::string& step = a[0];
  if (step == "i2c" && a.size() == 4) {
    int fd = held(a[1], O_RDWR);
    if (fd < 0) return fail(step);
    uint8_t reg = static_cast<uint8_t>(std::stoi(a[3], nullptr, 0)), value = 0;
    if (ioctl(fd, I2C_SLAVE, std::stoi(a[2], nullptr, 0)) != 0 || write(fd, &reg, 1) != 1 || read(fd, &value, 1) != 1)
      return fail(step);
    std::printf("i2c 0x%02x\n", value);
  } else if (step == "querycap" && a.size() == 2) {
    int fd = held(a[1], O_RDWR | O_NONBLOCK);
    if (fd < 0) return fail(step);
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return fail(step);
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
  } else if (step == "gpioget" && a.size() == 3) {
    gpiod_line*& line = gpio_lines[step + a[1] + ":" + a[2]];
    if (line == nullptr) {
      gpiod_chip* chip = gpiod_chip_open(a[1].c_str());
      if (chip == nullptr) return fail(step);
      line = gpiod_chip_get_line(chip, static_cast<unsigned>(std::stoi(a[2])));
      if (line == nullptr || gpiod_line_request_input(line, "probe") != 0) {
        line = nullptr;
        gpiod_chip_close(chip);
        return fail(step);
      }
    }
    const int value = gpiod_line_get_value(line);
    if (value < 0) return fail(step);
    std::printf("gpioget %d\n", value);
  } else if (step == "can" && a.size() == 2) {
    static std::map<std::string, int> sockets;
    auto it = sockets.find(a[1]);
    if (it == sockets.end()) {
      const int fd = korva::hostio::socket(PF_CAN, SOCK_RAW, CAN_RAW);
      if (fd < 0) return fail(step);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, a[1].c_str(), IFNAMSIZ - 1);
      sockaddr_can addr{};
      addr.can_family = AF_CAN;
      if (korva::hostio::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) return fail(step);
      addr.can_ifindex = ifr.ifr_ifindex;
      if (korva::hostio::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(step);
      it = sockets.emplace(a[1], fd).first;
    }
    can_frame frame{};
    frame.can_id = 1;
    frame.can_dlc = 8;
    if (korva::hostio::write(it->second, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return fail(step);
    std::printf("can sent\n");
  } else if (step == "read" && a.size() >= 2) {
    int fd = held(join(a, 1, a.size() - 1), O_RDONLY);
    if (fd < 0) return fail(step);
    char buf[256] = {};
    ssize_t n = lseek(fd, 0, SEEK_SET) == 0 ? read(fd, buf, sizeof buf - 1) : -1;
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
  } else if (step == "faults" && a.size() >= 2) {
    std::string text = join(a, 1, a.size() - 1);
    for (char& c : text)
      if (c == ';') c = '\n';
    const char* root = std::getenv("KORVA_ROOT");
    std::ofstream out(std::string(root ? root : "") + "/sim/faults", std::ios::trunc);
    out << text << "\n";
    if (!out.flush()) return fail(step);
    std::printf("faults\n");
  } else if (step == "until" && a.size() >= 3) {
    const std::vector<std::string> inner(a.begin() + 2, a.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line = quiet(inner);
    while (line.find(a[1]) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      usleep(5000);
      line = quiet(inner);
    }
    std::printf("%s", line.c_str());
  } else if (step == "atleast" && a.size() >= 3) {
    const auto start = std::chrono::steady_clock::now();
    const std::string line = quiet(std::vector<std::string>(a.begin() + 2, a.end()));
    const bool slow = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(std::stoi(a[1]));
    std::printf("%s %s", slow ? ("atleast " + a[1]).c_str() : "quick", line.c_str());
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
  for (auto& held_line : gpio_lines) {
    if (held_line.second != nullptr) gpiod_chip_close(gpiod_line_get_chip(held_line.second));
  }
  std::fflush(stdout);
  return rc;
}
