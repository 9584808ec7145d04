// Runs one program with its standard output and error kept apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korva::probe::test {

class Run {
 public:
  explicit Run(const std::vector<std::string>& argv);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Reads output until pred() holds, the program ends, or the time-out; true if pred() held.
  template <class Pred>
  bool readUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (!pump(deadline)) return pred();
    }
    return true;
  }
  // Waits for the end (reading all output); the wait status, or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  void signal(int sig);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available until the deadline; false once both streams are closed or time is up.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace korva::probe::test
