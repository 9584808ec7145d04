// What a device program costs while it runs: its CPU share and resident memory, read from
// /proc, beside a bare Fast DDS participant's memory measured in the same run.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace korva::bench {

// User and system CPU seconds the process has used so far.
double processCpuSeconds(pid_t pid);
// Resident set size in KiB (0 when unknown).
long processRssKiB(pid_t pid);
// CPU share in percent of one core over the next `window`.
double cpuPercent(pid_t pid, std::chrono::milliseconds window);
// Resident set of a process that holds one Fast DDS participant on loopback and nothing else.
long bareParticipantRssKiB();

}  // namespace korva::bench
