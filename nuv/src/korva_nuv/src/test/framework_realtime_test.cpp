// Real-time thread start: what is reported is what the thread got, the refusal falls back to
// normal scheduling, and a thread that cannot be created is reported, not thrown.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>

#include "korva_realtime.hpp"

namespace {

int policyOfCurrentThread() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// Starts a thread and returns the scheduling policy it saw once the start had returned.
int startAndObserve(korva::realtime::Start& start) {
  std::promise<void> go;
  std::promise<int> seen;
  auto go_f = go.get_future().share();
  std::thread t;
  start = korva::realtime::startThread(t, [&, go_f] {
    go_f.wait();
    seen.set_value(policyOfCurrentThread());
  });
  if (!start.created) return -1;
  go.set_value();
  const int policy = seen.get_future().get();
  t.join();
  return policy;
}

// Runs fn in a forked child (a fresh single-threaded process) and returns its exit code.
int inChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Leaves the child without any right to real-time scheduling, as an unprivileged service.
bool dropRealtimeRight() {
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
  return getuid() != 0 || setuid(65534) == 0;
}

}  // namespace

TEST(Realtime, ReportsTheSchedulingTheThreadGot) {
  korva::realtime::Start s;
  const int policy = startAndObserve(s);
  ASSERT_TRUE(s.created) << s.describe();
  EXPECT_EQ(policy, s.realtime ? SCHED_FIFO : SCHED_OTHER) << s.describe();
  if (s.realtime) {
    EXPECT_EQ(s.priority, sched_get_priority_max(SCHED_FIFO));
  }
}

TEST(Realtime, RefusedFifoFallsBackToNormalScheduling) {
  // 0: as expected; other codes name the failed check.
  const int rc = inChild([] {
    if (!dropRealtimeRight()) return 1;
    korva::realtime::Start s;
    if (startAndObserve(s) != SCHED_OTHER) return 2;
    if (!s.created || s.realtime || s.error != EPERM) return 3;
    if (s.describe() != "normal scheduling (SCHED_FIFO refused: Operation not permitted)") return 4;
    const auto self = korva::realtime::raiseCurrentThread();
    if (!self.created || self.realtime || policyOfCurrentThread() != SCHED_OTHER) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Realtime, CreationFailureIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes need address space an RLIMIT_AS limit takes away";
#endif
  const int rc = inChild([] {
    // No room for another thread stack.
    rlimit tiny{1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_AS, &tiny) != 0) return 1;
    std::thread t;
    bool ran = false;
    const auto s = korva::realtime::startThread(t, [&] { ran = true; });
    if (s.created || t.joinable() || ran) return 2;
    if (s.error == 0 || s.describe().rfind("thread creation failed: ", 0) != 0) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}
