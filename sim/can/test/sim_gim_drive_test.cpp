// sim_gim_drive answers while a thread waiting for frames is frozen, as one is on a processor of
// a loaded virtual machine that stops for 100 ms and more; its program gives up after 50 ms.
// A thread is frozen with ptrace where it waits (inside poll), so it holds nothing the others need.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/wait.hpp>

using namespace std::chrono_literals;

namespace {

bool inPoll(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// A thread of the drive stopped by ptrace inside poll until destroyed; frozen() is false for a
// thread that was not found waiting there.
class Frozen {
 public:
  Frozen(pid_t pid, pid_t tid) : tid_(tid) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        error_ = errno;
        return;
      }
      int status = 0;
      if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && waitpid(tid, &status, __WALL) == tid &&
          inPoll(pid, tid)) {
        frozen_ = true;
        return;
      }
      ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Frozen() {
    if (frozen_) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool frozen() const { return frozen_; }
  int error() const { return error_; }

 private:
  pid_t tid_;
  bool frozen_ = false;
  int error_ = 0;
};

std::vector<pid_t> threads(pid_t pid) {
  std::vector<pid_t> tids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    tids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return tids;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct DriveOnItsSocket {
  korva::sim::BoardRoot root;
  std::unique_ptr<korva::sim::Program> drive;
  int fd = -1;
  size_t asked = 0;

  void start() {
    drive = std::make_unique<korva::sim::Program>(std::vector<std::string>{KORVA_GIM_DRIVE, "--root", root.dir()});
    ASSERT_TRUE(drive->waitFor("listening", 30s)) << drive->output();
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, root.path("/sim/gim.sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_TRUE(faultAnswered());
  }
  ~DriveOnItsSocket() {
    if (fd >= 0) close(fd);
  }

  // A Get-Fault request, answered within a bound far beyond the program's 50 ms.
  bool faultAnswered() {
    struct can_frame request {};
    request.can_id = 1;
    request.can_dlc = 8;
    request.data[0] = 0xB2;
    if (send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    ++asked;
    const auto end = korva::sim::Clock::now() + korva::sim::scaled(std::chrono::milliseconds(5s));
    for (auto now = korva::sim::Clock::now(); now < end; now = korva::sim::Clock::now()) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) continue;
      struct can_frame reply {};
      if (recv(fd, &reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply) && reply.can_id == 0 &&
          reply.data[0] == 0xB2) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace

TEST(SimGimDrive, AnswersWhileAnyThreadWaitingForFramesIsFrozen) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: when it stops, the drive stops";
  DriveOnItsSocket d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const pid_t pid = d.drive->pid();

  // The threads that wait for frames; each found waiting is frozen alone.
  std::vector<pid_t> waiting;
  for (pid_t tid : threads(pid)) {
    Frozen f(pid, tid);
    if (f.error() == EPERM) GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_EQ(f.error(), 0) << std::strerror(f.error());
    if (!f.frozen()) continue;
    waiting.push_back(tid);
    EXPECT_TRUE(d.faultAnswered()) << "thread " << tid << " frozen";
  }
  EXPECT_GE(waiting.size(), 2u);

  // No two wait on the same processor, and each answers alone.
  for (size_t i = 0; i < waiting.size(); ++i) {
    cpu_set_t mine, theirs, both;
    ASSERT_EQ(sched_getaffinity(waiting[i], sizeof mine, &mine), 0);
    for (size_t j = i + 1; j < waiting.size(); ++j) {
      ASSERT_EQ(sched_getaffinity(waiting[j], sizeof theirs, &theirs), 0);
      CPU_AND(&both, &mine, &theirs);
      EXPECT_EQ(CPU_COUNT(&both), 0) << "threads " << waiting[i] << " and " << waiting[j];
    }
    std::vector<std::unique_ptr<Frozen>> others;
    for (pid_t tid : waiting) {
      if (tid == waiting[i]) continue;
      others.push_back(std::make_unique<Frozen>(pid, tid));
      ASSERT_TRUE(others.back()->frozen()) << "thread " << tid;
    }
    EXPECT_TRUE(d.faultAnswered()) << "thread " << waiting[i] << " alone";
  }

  // One line per frame, whichever thread took it.
  EXPECT_TRUE(korva::sim::waitUntil([&] { return count(d.drive->output(), "rx 1: B2") >= d.asked; }, 5s));
  EXPECT_EQ(count(d.drive->output(), "rx 1: B2"), d.asked) << d.drive->output();
}
