// Preloaded into a program by a test: the wall clock it sees is shifted by the whole seconds
// written in the file $KORVA_TEST_WALL_SHIFT (looked at every 20 ms), as if the clock had been
// set. The machine's clock is never touched; the steady clock is left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

std::atomic<ClockGettime> g_real{nullptr};
std::atomic<long long> g_shift_s{0};
std::atomic<long long> g_next_look_ns{0};

int realClockGettime(clockid_t id, struct timespec* ts) {
  ClockGettime f = g_real.load();
  if (f == nullptr) {
    f = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    g_real.store(f);
  }
  return f(id, ts);
}

void lookAtShift() {
  struct timespec mono {};
  realClockGettime(CLOCK_MONOTONIC, &mono);
  const long long now = mono.tv_sec * 1000000000LL + mono.tv_nsec;
  long long next = g_next_look_ns.load();
  if (now < next || !g_next_look_ns.compare_exchange_strong(next, now + 20000000LL)) return;
  static const char* const file = std::getenv("KORVA_TEST_WALL_SHIFT");
  if (file == nullptr) return;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[32];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return;
  text[n] = '\0';
  g_shift_s.store(std::strtoll(text, nullptr, 10));
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) {
  const int rc = realClockGettime(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    lookAtShift();
    ts->tv_sec += static_cast<time_t>(g_shift_s.load());
  }
  return rc;
}

int gettimeofday(struct timeval* tv, void*) {
  struct timespec ts {};
  const int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  }
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
