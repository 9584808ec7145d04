/*
 * Starts a child with fork, connects its standard streams through pipes and turns the way it ended
 * into one number. Both constructors pack their work into a body for start(), which creates the
 * pipes, forks and leaves a thread in readOutput() to feed the readers until the output pipes
 * close. The status calls first reap() the child and then join that thread, so the output is
 * complete when a status is returned. mutex_ ties reaping to kill(), while stdin_mutex_ is
 * separate so that a blocked write() does not hold up a kill().
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace TinyProcessLib {

namespace {

// Resetting to -1 makes a second close harmless; the old number may belong to another file by
// then.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
void childWrite(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void closeInherited() {
  // Where close_range fails, the loop below closes one descriptor at a time up to the process
  // limit, or up to 1024 when no limit is reported.
  if (::close_range(3, ~0U, 0) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// An exit with 3 gives 3, an end by SIGKILL (9) gives 137. A child that itself exits with 137
// looks the same.
int statusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

Process::Process(const std::vector<string_type>& arguments, const string_type& path,
                 reader_type read_stdout, reader_type read_stderr, bool open_stdin,
                 const Config& config) noexcept
    : read_stdout_(std::move(read_stdout)), read_stderr_(std::move(read_stderr)), config_(config) {
  // pid_ stays -1, which the other methods take as "no child".
  if (arguments.empty()) return;
  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  // The pointers borrow from arguments, which outlives the fork; the child then uses its own copy
  // of that memory.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* dir = path.empty() ? nullptr : path.c_str();
  start(
      [&argv, dir] {
        if (dir && ::chdir(dir) != 0) {
          childWrite("process: cannot enter the working folder\n");
          ::_exit(126);
        }
        ::execvp(argv[0], argv.data());
        // execvp returns only on failure. Standard error is already the reader's pipe if there is
        // one, so the message reaches read_stderr.
        childWrite(argv[0]);
        childWrite(": cannot be started\n");
        ::_exit(127);
      },
      open_stdin);
}

Process::Process(const std::function<void()>& function, reader_type read_stdout,
                 reader_type read_stderr, bool open_stdin, const Config& config) noexcept
    : read_stdout_(std::move(read_stdout)), read_stderr_(std::move(read_stderr)), config_(config) {
  start(
      [&function] {
        int status = 0;
        try {
          if (function) function();
        } catch (...) {
          // Caught here because the body runs inside noexcept start(), where an escaping exception
          // would abort the child.
          status = EXIT_FAILURE;
        }
        // _exit runs no exit handlers or static destructors inherited from the parent, but it also
        // flushes nothing, so buffered output is written by hand first.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(status);
      },
      open_stdin);
}

void Process::start(const std::function<void()>& child_body, bool open_stdin) noexcept {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; a stray copy of
  // a write end would delay the end of output. The copies made by dup2 do not carry the flag.
  if ((open_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (read_stdout_ && ::pipe2(out, O_CLOEXEC) != 0) ||
      (read_stderr_ && ::pipe2(err, O_CLOEXEC) != 0)) {
    closeAll();
    return;
  }
  // Flush our own buffers so the child does not repeat them.
  std::cout.flush();
  std::fflush(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    closeAll();
    return;
  }
  if (pid == 0) {
    // A parent gone before the request took effect is seen as a new parent.
    if (config_.end_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(127);
    // The standard streams must be in place before the descriptors from 3 upwards are closed.
    if (open_stdin) ::dup2(in[0], STDIN_FILENO);
    if (read_stdout_) ::dup2(out[1], STDOUT_FILENO);
    if (read_stderr_) ::dup2(err[1], STDERR_FILENO);
    if (!config_.inherit_file_descriptors) {
      closeInherited();
    } else {
      // Even with inheritance the pipe ends go: a child holding its own in[1] would never see its
      // input end. The test also skips the -1 of unused pipes.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd > STDERR_FILENO) ::close(fd);
    }
    child_body();
    ::_exit(127);
  }

  pid_ = pid;
  // The child's ends are closed here too, as an open out[1] in this process would keep
  // readOutput() from ever seeing the end.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    try {
      // From here on the output descriptors belong to the reader thread.
      reader_ = std::thread(&Process::readOutput, this);
    } catch (...) {
      // No thread: drop the pipes so the child is not blocked on a full one.
      closeFd(stdout_fd_);
      closeFd(stderr_fd_);
    }
  }
}

void Process::readOutput() noexcept {
  std::vector<char> buffer;
  try {
    // A size of 0 becomes 1, since a read of no bytes returns 0 and would pass for the end of the
    // stream.
    buffer.resize(config_.buffer_size > 0 ? config_.buffer_size : 1);
  } catch (...) {
    buffer.clear();
  }
  if (buffer.empty()) {
    closeFd(stdout_fd_);
    closeFd(stderr_fd_);
    return;
  }
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    // poll ignores negative descriptors, so a stream already closed can stay in the array.
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A reference, so that closing it also updates the member the outer loop tests.
      int& fd = i == 0 ? stdout_fd_ : stderr_fd_;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        const auto& reader = i == 0 ? read_stdout_ : read_stderr_;
        try {
          reader(buffer.data(), static_cast<std::size_t>(n));
        } catch (...) {
          // A failing reader must not end the process; its chunk is lost.
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    }
  }
  closeFd(stdout_fd_);
  closeFd(stderr_fd_);
}

// Returns false while the child runs, true once its status is stored or when there is no child.
bool Process::reap(bool block) noexcept {
  if (pid_ <= 0) return true;
  if (block) {
    // Wait without reaping, outside the lock, so kill() and try_get_exit_status() stay
    // usable meanwhile; the pid cannot be reused until it is reaped below.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  // Reaping and setting exited_ under the lock kill() takes ensures that kill() never signals a
  // pid already given back.
  std::lock_guard<std::mutex> lock(mutex_);
  if (exited_) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  exited_ = true;
  // If waitpid fails, the child counts as ended with status -1, so callers do not wait forever.
  exit_status_ = r == pid_ ? statusOf(status) : -1;
  return true;
}

// The lock lets several threads ask for the status at once; later ones find nothing to join. A
// reader must not ask for it, as its thread would then be joining itself.
void Process::joinReader() noexcept {
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (reader_.joinable()) reader_.join();
}

int Process::get_exit_status() noexcept {
  if (pid_ <= 0) return -1;
  reap(true);
  joinReader();
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_status_;
}

bool Process::try_get_exit_status(int& exit_status) noexcept {
  if (pid_ <= 0) {
    exit_status = -1;
    return true;
  }
  if (!reap(false)) return false;
  // Can still wait after the child has ended, if a process it started holds the output open.
  joinReader();
  std::lock_guard<std::mutex> lock(mutex_);
  exit_status = exit_status_;
  return true;
}

int Process::get_exit_status(std::chrono::milliseconds limit, bool* killed) noexcept {
  if (killed != nullptr) *killed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  int status = -1;
  while (!try_get_exit_status(status)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill(true);
      if (killed != nullptr) *killed = true;
      return get_exit_status();
    }
    // Polls with pauses of 1, 2, 4, 8, 16 and then 32 ms, cut to the time left so that the limit
    // is not overslept.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return status;
}

bool Process::write(const char* bytes, std::size_t n) {
  std::lock_guard<std::mutex> lock(stdin_mutex_);
  if (stdin_fd_ < 0) return false;
  // A child that closed its input would raise SIGPIPE and end us; take it on this thread
  // only and swallow it.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending from before is not ours to swallow.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  while (n > 0) {
    const ssize_t w = ::write(stdin_fd_, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take just part of the bytes, for instance when a signal interrupts it.
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  // The signal must be consumed before the mask is restored, or it would be delivered at that
  // moment. The zero timeout avoids waiting.
  if (!ok && errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

void Process::close_stdin() noexcept {
  std::lock_guard<std::mutex> lock(stdin_mutex_);
  closeFd(stdin_fd_);
}

void Process::kill(bool force) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // The test for a positive pid matters: kill with -1 would signal every process it may reach.
  if (pid_ > 0 && !exited_) ::kill(pid_, force ? SIGKILL : SIGTERM);
}

void Process::kill(id_type id, bool force) noexcept {
  if (id > 0) ::kill(id, force ? SIGKILL : SIGTERM);
}

Process::~Process() noexcept {
  // Closing the input first lets a child that reads until the end of input finish; otherwise the
  // wait below might not return.
  close_stdin();
  get_exit_status();
  joinReader();
}

}  // namespace TinyProcessLib
