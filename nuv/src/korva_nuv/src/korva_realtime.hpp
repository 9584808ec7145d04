#pragma once
// Real-time threads for control loops: SCHED_FIFO at the maximum priority where the system
// allows it, normal scheduling where it refuses (no privilege, no RLIMIT_RTPRIO). The caller
// decides what to say: a refusal is worth a warning, a thread that could not be created ends
// the program.
//
//   std::thread loop;
//   auto rt = korva::realtime::startThread(loop, [&] { mainRTLoop(); });
//   if (!rt.created) { log.ROSERROR("control thread: " + rt.describe()); return EXIT_FAILURE; }
//   if (!rt.realtime) log.ROSWARN("control thread: " + rt.describe());

#include <functional>
#include <string>
#include <thread>

namespace korva::realtime {

struct Start {
  bool created = false;   // false: no thread exists (error holds the reason)
  bool realtime = false;  // true: SCHED_FIFO at `priority`; false: normal scheduling
  int priority = 0;
  int error = 0;          // errno of the failed creation, or of the refused SCHED_FIFO
  // "SCHED_FIFO priority 99", "normal scheduling (SCHED_FIFO refused: Operation not permitted)"
  // or "thread creation failed: Resource temporarily unavailable".
  std::string describe() const;
};

// Starts body on `thread` and raises it to SCHED_FIFO at the maximum priority. `thread` must not
// be joinable; it is left unjoinable when creation fails.
Start startThread(std::thread& thread, std::function<void()> body);

// Raises the calling thread the same way (created is always true).
Start raiseCurrentThread();

}  // namespace korva::realtime
