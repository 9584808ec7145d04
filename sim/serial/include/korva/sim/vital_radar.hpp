// A simulated vital-signs radar on a pseudo-terminal: it sends a 61-byte frame, marker "SYTC",
// at a fixed rate for a scripted person (device status, operation mode, up time, distance,
// tracking state, breathing and heart rate). Tests may send frames or raw bytes of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva/sim/pty_port.hpp"

namespace korva::sim {

// What one frame reports besides the up time.
struct VitalRadarReading {
  uint8_t status = 1;       // 1 normal, 2 stand by, 3 abnormal
  uint8_t mode = 1;         // operation mode (1 forward wide focus)
  uint8_t distance_dm = 0;  // tenths of a metre
  uint8_t tracking = 0;     // 1 normal, 2 abnormal, 0 nobody tracked
  uint8_t breathing = 0;    // per minute, 0 while nobody is there
  uint8_t heart = 0;        // per minute
};

// What the person does for a while. The distance moves linearly to distance_end_dm over the
// step; breathing and heart rate swing by up to `swing` around their values.
struct VitalRadarStep {
  double duration_s = 0;
  VitalRadarReading reading;
  uint8_t distance_end_dm = 0;  // 0: stays at reading.distance_dm
  int swing = 0;
};

struct VitalRadarOptions {
  double frames_per_second = 2;        // 0: only frames sent with send()
  std::vector<VitalRadarStep> script;  // empty: nobody there; the script repeats
};

// Nobody, then a person walking up to 1.2 m and sitting there, breathing with a heartbeat.
std::vector<VitalRadarStep> vitalRadarDemoScript();

// The 61 bytes of one frame: "SYTC", the coded bytes at their offsets, zeros elsewhere.
std::vector<unsigned char> vitalRadarFrame(const VitalRadarReading& reading, uint8_t uptime_min);

// The reading the script gives at a time into it (it repeats).
VitalRadarReading vitalRadarReadingAt(const std::vector<VitalRadarStep>& script, double t_s);

class VitalRadarSim {
 public:
  explicit VitalRadarSim(VitalRadarOptions options = {});
  ~VitalRadarSim();
  VitalRadarSim(const VitalRadarSim&) = delete;
  VitalRadarSim& operator=(const VitalRadarSim&) = delete;

  void start();
  void stop();

  PtyPort& port() { return port_; }
  const std::string& slavePath() const { return port_.slavePath(); }

  // Sends a frame or raw bytes now.
  void send(const std::vector<unsigned char>& bytes);
  // A silent radar sends no scripted frames.
  void setSilent(bool silent) { silent_ = silent; }
  uint64_t framesSent() const { return sent_; }

 private:
  void run();

  VitalRadarOptions opt_;
  PtyPort port_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> sent_{0};
  std::mutex write_lock_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace korva::sim
