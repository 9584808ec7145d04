// What the servo and servo2 benches share: time stamps and percentiles, a load on every core,
// the command line, the DDS domain and the board files both programs start on.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <vector>

#include <korva/sim/board_root.hpp>

namespace korva::bench {

using Clock = std::chrono::steady_clock;

long nowNs();

// The p-quantile (0..1) of nanosecond values, in microseconds; reorders `v`.
double percentileUs(std::vector<long>& v, double p);

// One busy child process per online core; endLoad kills and reaps them.
std::vector<pid_t> loadEveryCore();
void endLoad(const std::vector<pid_t>& pids);

// SCHED_FIFO at `below_max` under the highest priority, or normal scheduling; false when refused.
bool setScheduling(pthread_t thread, bool fifo, int below_max = 0);

// `--seconds N` (at least 1) or `fallback`; other arguments, Google Benchmark's, are ignored.
int benchSeconds(int argc, char** argv, int fallback);

// Loopback only, in a DDS domain of the process's own; false (said on stderr) when none is free.
bool claimLoopbackDomain();

// The factory tree on a board of `type` (the second line of hardware.vmx), its log folder, idle
// ADC inputs, and the system-tool stubs first on PATH.
void layServoBoard(korva::sim::BoardRoot& board, const char* type);

}  // namespace korva::bench
