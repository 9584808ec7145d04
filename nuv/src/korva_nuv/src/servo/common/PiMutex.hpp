#pragma once
// A mutex with priority inheritance: a normal thread holding it while the real-time loop waits
// runs at the loop's priority until it lets go, so the loop is never held up by a thread that
// the scheduler keeps off the processor. Meets the standard Lockable requirements.
#include <pthread.h>

#include <chrono>

class PiMutex {
 public:
  PiMutex();
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock();
  bool try_lock();
  // Waits at most timeout (steady clock, so a clock step never stretches it).
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

 private:
  pthread_mutex_t mutex_;
};
