// sysfs PWM files as FIFOs in a board root, so a test sees every write.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include <korva/sim/board_root.hpp>
#include <korva/sim/wait.hpp>

namespace korva::sim {

struct PwmFifos {
  explicit PwmFifos(const korva::sim::BoardRoot& root) : root_(root) {}
  ~PwmFifos() {
    for (auto& kv : readers_) ::close(kv.second);
  }
  static std::string Path(int chip, int channel) {
    return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
  }
  void Add(int chip, int channel) {
    const std::string p = Path(chip, channel);
    root_.mkdir(p.substr(0, p.rfind('/')));
    root_.mkfifo(p);
    readers_[p] = ::open(root_.path(p).c_str(), O_RDONLY | O_NONBLOCK);
  }
  // Everything written since the last call.
  std::string Take(int chip, int channel) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(readers_.at(Path(chip, channel)), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Everything written until it is at least `bytes` long or the timeout has passed: a program
  // writes its outputs from threads of its own, a moment after it was told to.
  std::string TakeAtLeast(int chip, int channel, std::size_t bytes, std::chrono::milliseconds timeout) {
    std::string out;
    korva::sim::waitUntil(
        [&] {
          out += Take(chip, channel);
          return out.size() >= bytes;
        },
        timeout, std::chrono::milliseconds(1));
    return out;
  }

 private:
  const korva::sim::BoardRoot& root_;
  std::map<std::string, int> readers_;
};

}  // namespace korva::sim
