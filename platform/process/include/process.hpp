// Child processes with piped output: the part of tiny-process-library's interface the
// system uses. A child runs either a function (forked copy of this process) or a program
// given as an argument vector (execvp, no shell, so arguments are never re-parsed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TinyProcessLib {

struct Config {
  // Largest chunk handed to a reader at once.
  std::size_t buffer_size = 131072;
  // False: the child gets only its standard streams, none of our other descriptors.
  bool inherit_file_descriptors = false;
  // True: the child is killed (SIGKILL) when the thread that started it ends, this process
  // killed included, so that it cannot go on acting for a caller that is gone.
  bool end_with_parent = false;
};

class Process {
public:
  using id_type = pid_t;
  using string_type = std::string;
  using reader_type = std::function<void(const char* bytes, std::size_t n)>;

  // Runs arguments[0] (searched on PATH) with the arguments, in the folder path when not
  // empty. A reader given for a stream gets its bytes, chunk by chunk, on a thread of
  // this object; a stream without a reader is shared with this process. A child that
  // cannot start the program ends with status 127 (126 when path cannot be entered).
  Process(const std::vector<string_type>& arguments, const string_type& path = string_type(),
          reader_type read_stdout = nullptr, reader_type read_stderr = nullptr,
          bool open_stdin = false, const Config& config = {}) noexcept;

  // Runs function in a forked child; the child's exit status is 0 when function returns.
  Process(const std::function<void()>& function, reader_type read_stdout = nullptr,
          reader_type read_stderr = nullptr, bool open_stdin = false,
          const Config& config = {}) noexcept;

  // Waits for the child to end (call kill() first to end it early) and reaps it.
  ~Process() noexcept;

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's process id, or -1 when it could not be started.
  id_type get_id() const noexcept { return pid_; }

  // Waits for the child and for the end of its output (every reader call has returned).
  // The exit code for a normal end, 128 + signal number for a child ended by a signal,
  // -1 when no child was started.
  int get_exit_status() noexcept;

  // As get_exit_status(), but a child still running after limit is killed (SIGKILL) first;
  // *killed tells whether that happened. Only the child itself is killed: a program it
  // started that keeps the output open delays the return until it ends too.
  int get_exit_status(std::chrono::milliseconds limit, bool* killed = nullptr) noexcept;

  // True and the status (as above) when the child has ended; false while it runs.
  bool try_get_exit_status(int& exit_status) noexcept;

  // Writes all bytes to the child's standard input (open_stdin); false when it is closed.
  bool write(const char* bytes, std::size_t n);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  void close_stdin() noexcept;

  // SIGTERM, or SIGKILL when force; nothing once the child has been reaped.
  void kill(bool force = false) noexcept;
  static void kill(id_type id, bool force = false) noexcept;

private:
  void start(const std::function<void()>& child_body, bool open_stdin) noexcept;
  void readOutput() noexcept;
  bool reap(bool block) noexcept;
  void joinReader() noexcept;

  reader_type read_stdout_, read_stderr_;
  Config config_;
  id_type pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::thread reader_;
  std::mutex join_mutex_;   // one joiner of reader_
  std::mutex stdin_mutex_;  // guards stdin_fd_
  std::mutex mutex_;        // guards the reaping state below
  bool exited_ = false;
  int exit_status_ = -1;
};

}  // namespace TinyProcessLib
