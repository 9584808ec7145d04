// A running device program's cost as the program benchmarks report it.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

#include "program_usage.hpp"

namespace korva::bench {

// Two seconds to settle, then the CPU share over ten seconds (the iteration's manual time), the
// resident set and the bare participant's beside it.
inline void countProgramCost(benchmark::State& state, pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  state.counters["cpu_percent"] = cpuPercent(pid, std::chrono::seconds(10));
  const long rss = processRssKiB(pid);
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const long bare = bareParticipantRssKiB();
  state.counters["rss_MiB"] = rss / 1024.0;
  state.counters["bare_participant_MiB"] = bare / 1024.0;
  state.counters["above_bare_MiB"] = (rss - bare) / 1024.0;  // goal: within 8
}

}  // namespace korva::bench
