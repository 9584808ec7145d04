#pragma once
// The drive's end of the fake CAN bus for tests: answers each request with scripted frames.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SRV2NodeGIM.hpp"

namespace gim_test {

using korva::servo2::GimFrame;

inline GimFrame reply(std::vector<uint8_t> data, uint32_t id = 0) {
  GimFrame f;
  f.id = id;
  f.len = 8;
  for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
  return f;
}

inline std::vector<uint8_t> bytes(const GimFrame& f) { return {f.data, f.data + 8}; }

// The drive's end of the bus: answers each request with the frames the script returns, after
// an optional delay, and records every request.
class Drive {
 public:
  using Script = std::function<std::vector<GimFrame>(const GimFrame& request, int index, int& delay_ms)>;
  // Returns once the drive's thread listens at its own priority: a request written before that
  // could wait for a thread not yet run, past the program's reply deadline.
  Drive(int fd, Script script) : fd_(fd), script_(std::move(script)), thread_([this] { run(); }) {
    listening_.get_future().wait();
  }
  ~Drive() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<GimFrame> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    // A drive answers from its own processor, whatever else this machine runs: without the
    // privilege this stays normal scheduling.
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    listening_.set_value();
    int index = 0;
    while (!stop_) {
      struct pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      GimFrame f;
      const ssize_t n = ::read(fd_, &f, sizeof f);
      if (n == 0) return;  // the program's end is gone, or this one stopped listening
      if (n != sizeof f) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(f);
      }
      int delay_ms = 0;
      const auto out = script_ ? script_(f, index++, delay_ms) : std::vector<GimFrame>{};
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      for (const auto& r : out) ASSERT_EQ(::write(fd_, &r, sizeof r), static_cast<ssize_t>(sizeof r));
    }
  }

  int fd_;
  Script script_;
  std::mutex mutex_;
  std::vector<GimFrame> requests_;
  std::atomic<bool> stop_{false};
  std::promise<void> listening_;
  std::thread thread_;
};

}  // namespace gim_test
