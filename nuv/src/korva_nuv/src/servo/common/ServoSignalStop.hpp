#pragma once
// The servo programs' last line of defence: whatever ends the process (an interrupt, a
// termination request, a fault or an uncaught exception) first stops the motors.
//
// The signal handler only records the signal and wakes the stop thread (a pipe write, safe in
// a handler). The stop thread, which blocks every signal, runs the armed stop action and ends
// the process with _exit(signal number), so no static destructor runs beside the real-time
// thread. After a fault the handler never returns: the faulting thread does not resume.
//
//   korva_servo::SignalStop::start();                     // once, before install()
//   korva_servo::SignalStop::arm([this](int s) { ... });  // the motor stop
//   korva_servo::SignalStop::install();
//   ...
//   korva_servo::SignalStop::shutdown();                  // before the action's owner goes
#include <atomic>
#include <functional>
#include <string>

namespace korva_servo {

class SignalStop {
 public:
  using Action = std::function<void(int signal)>;

  // Starts the stop thread; does nothing while it runs.
  static void start();
  // Disarms, then ends and joins the stop thread. A signal after it prints its message and ends
  // the process at once; start() may begin again.
  static void shutdown();
  // Installs the handler for SIGINT, SIGTERM, SIGHUP (a dropped session), SIGQUIT, SIGPIPE,
  // SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL, and a terminate handler that reports the
  // uncaught exception and aborts into the same stop.
  static void install();
  // The action runs on the stop thread with the signal number; it announces the stop itself
  // (message()) and must bound every wait. Without one the message alone is printed.
  static void arm(Action action);
  static void disarm();

  static void handler(int signal);
  // "NUV Received SIGTERM. Terminating..." and the like.
  static const char* message(int signal);
  // Writes text to standard output without stdio, whose lock a faulted thread may hold.
  static void print(const std::string& text);

  // The first signal received, 0 while none.
  static std::atomic<int> stop_signal;
};

}  // namespace korva_servo
