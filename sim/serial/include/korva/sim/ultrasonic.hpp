// A simulated RCWL-1005 ultrasonic ranger on a pseudo-terminal: it sends its 7-byte distance
// frame by itself at a fixed period and answers the ping byte. Frames can be corrupted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korva/sim/pty_port.hpp"

namespace korva::sim {

struct UltrasonicOptions {
  unsigned int distance_mm = 1000;
  int period_ms = 50;
  double bad_checksum = 0;  // probabilities per frame
  double noise = 0;         // random bytes before the frame
  double split = 0;         // frame leaves in two pieces
  uint32_t seed = 1;
  // With a period, an object approaches from distance_mm to near_mm and leaves again, once per
  // period (the demo's moving target).
  int sweep_period_ms = 0;
  unsigned int near_mm = 250;
};

// The swept distance at a time into the sweep.
unsigned int sweepDistance(const UltrasonicOptions& options, long long elapsed_ms);

// The frame for a distance: 5A 5A 45 02 hi lo sum.
std::vector<unsigned char> ultrasonicFrame(unsigned int distance_mm);

class UltrasonicSim {
 public:
  explicit UltrasonicSim(UltrasonicOptions options = {});
  ~UltrasonicSim();

  void start();
  void stop();

  PtyPort& port() { return port_; }
  const std::string& slavePath() const { return port_.slavePath(); }

  void setDistance(unsigned int mm) { distance_ = mm; }
  void setOptions(const UltrasonicOptions& options);
  // Stops or resumes sending frames (a silent or disconnected sensor).
  void setSilent(bool silent) { silent_ = silent; }
  uint64_t pings() const { return pings_; }
  // Sends raw bytes (for tests of odd input).
  void inject(const std::vector<unsigned char>& bytes);

 private:
  void run();
  void sendFrame();

  UltrasonicOptions opt_;
  PtyPort port_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<unsigned int> distance_{0};
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> pings_{0};
  std::mutex mutex_;
  std::mt19937 rng_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace korva::sim
