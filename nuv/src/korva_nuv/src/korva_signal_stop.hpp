#pragma once
// The last line of defence of every program that drives an output: whatever ends the process
// (an interrupt, a termination request, a hang-up, a timer or CPU-limit signal, a fault or an
// uncaught exception) first stops the outputs.
//
// The signal handler only records the signal and wakes the stop thread (a pipe write, safe in
// a handler). The stop thread, which blocks every signal, runs the armed stop action and then
// ends the process (End::Exit), or leaves the ending to the program that the action asked to
// wind down (End::Program). After a fault the handler never returns: the faulting thread does
// not resume.
//
//   korva::SignalStop::start();                     // once, before install()
//   korva::SignalStop::arm([this](int s) { ... });  // the output stop
//   korva::SignalStop::install();
//   ...
//   korva::SignalStop::shutdown();                  // before the action's owner goes
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace korva {

class SignalStop {
 public:
  // Runs on the stop thread with the signal number, and returns the status the process ends
  // with. It announces the stop itself (message()) and must bound every wait.
  using Action = std::function<int(int signal)>;

  enum class End {
    // The process ends with the action's status right after it.
    Exit,
    // The action has stopped the outputs and asked the program to wind down; the program ends
    // itself. A fault still ends the process, by its own signal, and a further signal ends it
    // at once with the action's status: the outputs are already stopped.
    Program,
  };

  // Starts the stop thread; does nothing while it runs.
  static void start();
  // Disarms, then ends and joins the stop thread. A signal after it prints its message and ends
  // the process at once; start() may begin again.
  static void shutdown();
  // Installs the handler for every signal of the stop list (stopSignals() and the faults), and
  // a terminate handler that reports the uncaught exception and aborts into the same stop.
  static void install();
  // Without an action the message alone is printed and the process ends with the signal number.
  static void arm(Action action, End end = End::Exit);
  static void disarm();

  // The signals, faults aside, whose default action ends or suspends the process: each must
  // stop the outputs first. Tools that stop in their own loop install their handler for these.
  static const std::vector<int>& stopSignals();
  // Signals whose default action suspends the process (the terminal's Ctrl+Z and its kin).
  static bool suspends(int signal);
  static bool isFault(int signal);

  static void handler(int signal);
  // "NUV Received SIGTERM. Terminating..." and the like.
  static const char* message(int signal);
  // Writes text to standard output without stdio, whose lock a faulted thread may hold.
  static void print(const std::string& text);

  // The first signal received, 0 while none.
  static std::atomic<int> stop_signal;
};

}  // namespace korva
