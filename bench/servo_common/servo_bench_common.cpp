/*
 * Helpers the servo benches call for timing, load and set-up; they keep no state of their own but
 * change that of the process. A bench subtracts pairs of nowNs stamps and hands the differences to
 * percentileUs. The pids from loadEveryCore have to reach endLoad, because those children never
 * exit by themselves. claimLoopbackDomain and layServoBoard set environment variables, so they
 * belong before the bench starts its threads and nodes.
 */
#include "servo_bench_common.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ServoTelemetry.hpp"
#include "korva_ros2_testing/domain.hpp"

namespace korva::bench {

long nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double percentileUs(std::vector<long>& v, double p) {
  if (v.empty()) return 0;
  // With 2000 values, p 0.5 picks index 1000, while p 1.0 gives 2000 and is held to 1999, the
  // maximum.
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return static_cast<double>(v[i]) / 1000.0;
}

std::vector<pid_t> loadEveryCore() {
  std::vector<pid_t> pids;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < cores; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // volatile keeps the endless loop from being optimised away.
      volatile unsigned long x = 0;
      for (;;) x = x + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void endLoad(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  // Reaped only after all are killed, so no child runs on meanwhile.
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

bool setScheduling(pthread_t thread, bool fifo, int below_max) {
  sched_param param{};
  // Normal scheduling accepts no priority other than 0.
  param.sched_priority = fifo ? sched_get_priority_max(SCHED_FIFO) - below_max : 0;
  return pthread_setschedparam(thread, fifo ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
}

int benchSeconds(int argc, char** argv, int fallback) {
  int seconds = fallback;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
  }
  return seconds;
}

bool claimLoopbackDomain() {
  setenv("ROS_LOCALHOST_ONLY", "1", 1);
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free ROS domain id\n");
    return false;
  }
  return true;
}

void layServoBoard(korva::sim::BoardRoot& board, const char* type) {
  std::filesystem::copy(KORVA_CONFIG_TREE, board.dir(), std::filesystem::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", std::string("KRV0000001\n") + type + "\n");
  board.mkdir("/opt/korva/log");
  for (int i = 0; i < korva_servo::kAdcChannels; ++i) board.write(korva_servo::adcPath(i), "0\n");
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
}

}  // namespace korva::bench
