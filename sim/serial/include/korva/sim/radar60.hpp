// A simulated 60 GHz breathing, heart-rate and presence radar on a pseudo-terminal. Once it has
// received the real-time mode frame it reports a scripted person: presence, motion, activity,
// distance, position, breathing and heart rate with their waves, alternating one presence and
// one vital-sign frame. Frames can be corrupted and the radar silenced.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korva/sim/pty_port.hpp"

namespace korva::sim {

// What the person does for a while.
struct RadarPhase {
  double duration_s = 0;
  bool present = false;
  int motion = 0;    // 0 no activity, 1 still, 2 moving
  int activity = 0;  // body-movement value, 0 to 100
  double distance_m = 0;
  double x_m = 0, y_m = 0, z_m = 0;  // position at the start of the phase
  double vx = 0, vy = 0;             // m/s during the phase
  int breath_rate = 0;               // per minute, 0 while nobody is there
  int heart_rate = 0;
};

// Probabilities per frame, 0 to 1.
struct RadarNoise {
  double data_0x43 = 0;  // one data byte becomes 0x43
  double bad_sum = 0;
  double truncated = 0;  // the frame stops halfway
  double flipped = 0;    // one bit of one byte after the header flips
  double garbage = 0;    // random bytes before the frame
  uint32_t seed = 1;
};

struct Radar60Options {
  double frames_per_second = 8;    // 0: only frames sent with send()
  std::vector<RadarPhase> script;  // empty: nobody; after the last phase the person stays
  bool needs_mode_frame = true;    // silent until the real-time mode frame arrives
  RadarNoise noise;
};

// A person walking in, stopping at a chair and sitting there breathing.
std::vector<RadarPhase> radarDemoScript();

// 53 59 control command length data sum 54 43, the sum over everything before it.
std::vector<unsigned char> radarFrame(unsigned char control, unsigned char command,
                                      const std::vector<unsigned char>& data);

class Radar60Sim {
 public:
  explicit Radar60Sim(Radar60Options options = {});
  ~Radar60Sim();

  void start();
  void stop();

  PtyPort& port() { return port_; }
  const std::string& slavePath() const { return port_.slavePath(); }

  // Whole frames received (read at 115200 baud), oldest first.
  std::vector<std::vector<unsigned char>> received() const;
  bool waitForFrame(unsigned char control, unsigned char command, int timeout_ms) const;
  bool realtimeMode() const { return realtime_; }
  uint64_t framesSent() const { return sent_; }

  // A silent radar sends nothing, even in real-time mode.
  void setSilent(bool silent) { silent_ = silent; }
  void setNoise(const RadarNoise& noise);
  // Sends one frame or raw bytes now.
  void send(const std::vector<unsigned char>& frame);

 private:
  void run();
  void handleInput();
  void sendReport(double t_s);
  std::vector<unsigned char> report(int index, double t_s);
  void sendCorrupted(std::vector<unsigned char> frame);
  const RadarPhase& phaseAt(double t_s, double& into_s) const;

  Radar60Options opt_;
  PtyPort port_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> realtime_{false};
  std::atomic<uint64_t> sent_{0};

  mutable std::mutex mutex_;
  std::vector<unsigned char> input_;
  std::vector<std::vector<unsigned char>> received_;
  RadarNoise noise_;
  std::mt19937 rng_;
  int next_report_ = 0;
  double script_start_s_ = -1;
};

}  // namespace korva::sim
