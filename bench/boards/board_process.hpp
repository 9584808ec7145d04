// Measuring a device program run as a child: its resident memory and CPU time from /proc, and
// the bare-participant baseline.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <korva/sim/program.hpp>

namespace board_bench {

// Resident set of a process in MiB (0 when it is gone).
inline double rssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// User plus system CPU time of a process, in seconds.
inline double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU share (percent of one core) of a process over a window.
inline double cpuShare(pid_t pid, std::chrono::milliseconds window) {
  const double before = cpuSeconds(pid);
  std::this_thread::sleep_for(window);
  return 100.0 * (cpuSeconds(pid) - before) / std::chrono::duration<double>(window).count();
}

// RSS of the bare participant, measured once per run.
inline double bareParticipantMiB() {
  static const double mib = [] {
    korva::sim::Program bare({KORVA_BARE_PARTICIPANT});
    bare.waitFor("ready", std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return rssMiB(bare.pid());
  }();
  return mib;
}

}  // namespace board_bench
