/*
 * Starts a program with its output and error on two pipes, gathers both into strings and reaps the
 * child. The constructor forks; after that pump is the one place that reads the pipes, and
 * readUntil and wait both loop on it, so text gathered by one is kept for the other. A descriptor
 * becomes -1 when its stream ends. The child is reaped once, and reaped_ then blocks further
 * signals, because its pid may already belong to another process.
 */
#include "probe_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace korva::probe::test {

Run::Run(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The pointers borrow the strings of argv, and the list is built before the fork so that the
  // child allocates nothing.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A process group of its own lets the destructor kill the program's children along with it.
    setpgid(0, 0);
    // A test killed by its time-out must not leave the program running (it would hold ports,
    // locks and CPU for the next tests).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // checks and leaves by itself.
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent's copies of the write ends must go, or read would never report the end of a stream.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Run::~Run() {
  if (!reaped_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Run::pump(std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // An interrupted poll also lands here and counts as progress while time is left, so the caller
  // simply tries again.
  if (poll(fds, n, static_cast<int>(left.count())) <= 0) return std::chrono::steady_clock::now() < deadline;
  for (nfds_t i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

int Run::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pump(deadline)) {
  }
  while (!reaped_) {
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    // A program can close its streams and keep running, so its end is polled separately, under the
    // same deadline.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(10000);
  }
  return status_;
}

void Run::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

}  // namespace korva::probe::test
