#include "korva/sim/program.hpp"
#include "korva/sim/wait.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korva::sim {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Program::Program(std::vector<std::string> args) : args_(std::move(args)) {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // A test killed by its time-out must not leave the program running (it would hold ports,
    // locks and CPU for the next tests).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Nothing else of the test's: its DDS sockets in the program would pass for the program's
    // own (the graph tells its own participant's ports from others' by the sockets it holds).
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    output_closed_ = true;
  });
}

Program::~Program() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    wait(5s);
  }
  if (reader_.joinable()) reader_.join();
}

std::string Program::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool Program::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + scaled(timeout); Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (output().find(text) != std::string::npos) return true;
  }
  return false;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int Program::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  for (auto end = Clock::now() + scaled(timeout); Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // The reader may still be behind on what the program wrote before it ended; its own
      // children may hold the pipe open, so the wait for the end of the output is bounded.
      for (auto drained = Clock::now() + 1s; !output_closed_ && Clock::now() < drained;) {
        std::this_thread::sleep_for(1ms);
      }
      return status;
    }
  }
  return -1;
}

void Program::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::string busyPort(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "cannot create a socket";
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  if (free) return "";
  return "port " + std::to_string(port) + " is in use by another program (a running ./korva demo?); "
         "stop it, or run the tests as root so each gets a network namespace of its own";
}

}  // namespace korva::sim
