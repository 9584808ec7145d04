#include "PiMutex.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

PiMutex::PiMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  int rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("priority-inheritance mutex: ") + std::strerror(rc));
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&mutex_); }

void PiMutex::lock() {
  const int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) throw std::runtime_error(std::string("priority-inheritance mutex lock: ") + std::strerror(rc));
}

bool PiMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

bool PiMutex::try_lock_for(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
#if !defined(__SANITIZE_THREAD__)
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long ns = deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  // Queued as a waiter, the owner inherits our priority and hands the lock over on unlock.
  // (ThreadSanitizer does not see this call and would take the lock for never held: it polls.)
  const int rc = pthread_mutex_clocklock(&mutex_, CLOCK_MONOTONIC, &deadline);
  if (rc == 0) return true;
  if (rc != EINVAL) return false;
#endif
  // A kernel without monotonic waits on such mutexes: poll instead.
  for (;;) {
    if (try_lock()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void PiMutex::unlock() { pthread_mutex_unlock(&mutex_); }
