// A program under test started in its own process group, its standard output and error
// collected by a reader thread. The destructor kills the group if the test did not reap it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korva::sim {

class Program {
 public:
  // args[0] is the program's path. Environment and working folder are the caller's.
  explicit Program(std::vector<std::string> args);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string output();
  // True once text has appeared in the output.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout);
  // The wait status, or -1 when the program has not ended within the time-out. Once it has
  // ended, output() holds all it wrote (unless programs it started keep its output open).
  int wait(std::chrono::milliseconds timeout);
  // Sends sig to the program (not its group).
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  std::atomic<bool> output_closed_{false};
};

// The exit code in a wait status; -1 when the program died of a signal or had not ended.
int exitCode(int status);

// "" when a fixed browser port can be bound on this test's loopback; otherwise a message naming
// the port and its likely holder. Tests run in a network namespace of their own where the machine
// allows it, so this only fails where they cannot.
std::string busyPort(int port);

}  // namespace korva::sim
