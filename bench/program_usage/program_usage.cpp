/*
 * Measures a process from outside through its /proc files: CPU share is the difference of two
 * CPU-time readings around a sleep, and memory is one reading of the resident set, also applied to
 * a bare participant started for comparison.
 */
#include "program_usage.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <korva/sim/program.hpp>

namespace korva::bench {

double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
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

long processRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the six characters of the label and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double cpuPercent(pid_t pid, std::chrono::milliseconds window) {
  const double before = processCpuSeconds(pid);
  std::this_thread::sleep_for(window);
  // The factor is 100 percent times 1000 ms per second: 0.05 s of CPU over 10000 ms gives 0.5.
  // Several busy threads can pass 100.
  return (processCpuSeconds(pid) - before) * 100000.0 / static_cast<double>(window.count());
}

long bareParticipantRssKiB() {
  korva::sim::Program bare({KORVA_BARE_PARTICIPANT});
  // 0 stands for a participant that was not ready in time.
  if (!bare.waitFor("ready", std::chrono::seconds(10))) return 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // discovery threads settle
  return processRssKiB(bare.pid());
}

}  // namespace korva::bench
