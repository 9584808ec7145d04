// Shared by the reset-button tests: the real daemon, preloaded with the board simulator, on a
// fake GPIO chip 7 whose button is pressed through korva-sim-button. Every command it runs is a
// recording stub, so each case checks the recorded command lines and the board root.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/wait.hpp>

namespace reset_button_test {

using namespace std::chrono_literals;

inline const char* kBoard = R"(devices:
  - kind: gpio
    path: /dev/gpiochip7
    lines: 16
  - kind: button
    chip: /dev/gpiochip7
    line: 8
)";

inline const std::string kOn = "tee /sys/class/leds/led-nuv/brightness /sys/class/leds/led-user/brightness < 1";
inline const std::string kOff = "tee /sys/class/leds/led-nuv/brightness /sys/class/leds/led-user/brightness < 0";
inline const std::string kShutdown = "sudo shutdown now";
inline const std::string kMarkerCmd = "touch /opt/korva/config/permanent/factory_reset.vmx";
inline const std::string kImage = "swupdate-client -v /opt/.korva/korva_one.swu";
inline const std::string kMarker = "/opt/korva/config/permanent/factory_reset.vmx";

inline std::string stubPath() { return std::string("PATH=") + KORVA_STUBS_BIN + ":" + std::getenv("PATH"); }

inline size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ResetButton : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/sys/class/leds/led-nuv/brightness", "0\n");
    root_.write("/sys/class/leds/led-user/brightness", "0\n");
    root_.mkdir("/opt/korva/config/permanent");
  }

  // Starts the daemon and waits until it holds the button line; its threads then are the idle ones.
  std::unique_ptr<korva::sim::Program> start(bool with_chip = true) {
    if (with_chip) root_.write("/sim/board.yaml", kBoard);
    auto daemon = std::make_unique<korva::sim::Program>(korva::sim::boardCommand({stubPath(), KORVA_BTN_DAEMON}));
    if (!with_chip) return daemon;
    if (korva::sim::waitUntil([&] { return button({"status"}) == "ok released requested\n"; }, 10s, 20ms)) {
      idle_threads_ = threads(*daemon);
      return daemon;
    }
    ADD_FAILURE() << "the daemon never requested the button line:\n" << daemon->output();
    return daemon;
  }

  // The daemon's threads: a press adds the checking thread until it has acted (it runs every
  // command of its own before it ends).
  static size_t threads(const korva::sim::Program& daemon) {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(daemon.pid()) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return n;
  }
  bool checking(const korva::sim::Program& daemon) const { return threads(daemon) > idle_threads_; }
  // Whether the main thread sleeps in its edge wait, the one call SIGINT interrupts (between
  // edges it only sees the flag at the loop's next turn).
  static bool waitingForEdges(const korva::sim::Program& daemon) {
    std::ifstream syscall("/proc/" + std::to_string(daemon.pid()) + "/syscall");
    long number = -1;
    syscall >> number;  // "running" reads as no number
    return number == SYS_ppoll || number == SYS_poll;
  }

  std::string button(const std::vector<std::string>& args) {
    std::vector<std::string> cmd{KORVA_SIM_BUTTON};
    cmd.insert(cmd.end(), args.begin(), args.end());
    korva::sim::Program p(cmd);
    p.wait(60s);
    return p.output();
  }

  std::vector<std::string> calls() const {
    std::ifstream in(root_.path("/stub-calls.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // SIGINT, then the daemon's exit status (-1 when it did not end).
  static int stop(korva::sim::Program& daemon) {
    daemon.signal(SIGINT);
    const int status = daemon.wait(30s);
    if (status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  korva::sim::BoardRoot root_;
  size_t idle_threads_ = 0;
};

}  // namespace reset_button_test
