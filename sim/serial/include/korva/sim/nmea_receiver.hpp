// A simulated GNSS receiver on a pseudo-terminal. It streams NMEA sentences computed from a
// scripted trajectory and obeys the receiver's command sentences: PMTK for the MTK33x9 kind,
// PSRF for the ErinomeI. Noise can be injected into the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korva/sim/pty_port.hpp"

namespace korva::sim {

struct TrajectoryLeg {
  double duration_s = 0;
  double speed_knots = 0;
  double course_deg = 0;
  double climb_mps = 0;
};

// Probabilities per sentence, 0 to 1.
struct NmeaNoise {
  double bad_checksum = 0;
  double truncated = 0;
  double garbage = 0;  // a burst of binary bytes before the sentence
  double split = 0;    // the sentence leaves in pieces, a few milliseconds apart
  uint32_t seed = 1;
};

enum class NmeaProtocol { MTK, SiRF };

// What an RMC with a fix may lack or say: a receiver that has not worked it all out yet.
enum class RmcFault {
  none,
  no_speed,         // speed over ground empty
  no_speed_course,  // speed and course empty
  void_no_speed,    // status V, speed empty
  no_time,          // UTC time empty
  no_date,          // date empty
};

// One GGA with a fix as sent: its epoch's UTC time, the position it gave, and when it left on
// the steady clock (which, unlike the wall clock, nothing sets or slews meanwhile); its
// orthometric height, and whether the sentence held every field of the fix (see GgaFault).
struct NmeaEpoch {
  int64_t utc_ms = 0;
  double lat = 0, lon = 0;
  std::chrono::steady_clock::time_point sent{};
  double alt = 0;
  bool whole = true;
  double speed_knots = 0;  // what its RMC gave, when rmc_fault left the speed in
  RmcFault rmc_fault = RmcFault::none;  // what its RMC was sent with
};

// What a GGA that claims a fix may lack: a receiver that has not worked everything out yet.
enum class GgaFault {
  none,
  no_heights,           // orthometric and geoid height empty
  no_position_heights,  // latitude, longitude and both heights empty
  no_satellites,        // 00 satellites in use
};

struct NmeaReceiverOptions {
  NmeaProtocol protocol = NmeaProtocol::SiRF;
  unsigned int baud = 0;  // 0: the receiver's factory rate (MTK 9600, SiRF 4800)
  std::string talker = "GP";
  double start_lat = 60.169856;  // degrees, south negative
  double start_lon = 24.938379;  // degrees, west negative
  double start_alt = 15.0;
  std::vector<TrajectoryLeg> legs;  // after the last one the receiver stands still
  int64_t start_utc_ms = 0;         // 0: the wall clock
  double initial_fix_s = 0;         // time to the first fix after start
  double hot_fix_s = 0.2, warm_fix_s = 0.5, cold_fix_s = 1.0;
  bool marine = false;  // also send depth, heading, wind, water and log sentences
  int hold_rate_hz = 0;  // > 0: output rate fixed; rate commands only switch sentences on or off
  NmeaNoise noise;
  // Every gga_fault_every-th GGA with a fix is sent with gga_fault (0: none is).
  GgaFault gga_fault = GgaFault::none;
  int gga_fault_every = 0;
  // Every rmc_fault_every-th epoch with a fix sends its RMC with rmc_fault (0: none does).
  RmcFault rmc_fault = RmcFault::none;
  int rmc_fault_every = 0;
  // > 0: after this many epochs with a fix the receiver repeats the last one, time and all.
  int freeze_after = 0;
  // > 0: every older_every-th epoch with a fix carries a time older_ms before its own (and the
  // position of that moment), as a receiver replaying an old epoch.
  int older_every = 0;
  int older_ms = 6000;
  // > 0: after this many epochs with a fix the receiver's time jumps, as at a reset to its
  // default date or a week-number rollover: the next epoch tells time_jump_to_ms (UTC), and
  // the receiver counts on from there.
  int time_jump_after = 0;
  int64_t time_jump_to_ms = 0;
  // The date field keeps the first epoch's date: after midnight it still gives the old day.
  bool stale_date = false;
};

// The options' names of an RMC fault ("no_speed", ...); false for an unknown one.
bool parseRmcFault(const std::string& name, RmcFault& fault);

class NmeaReceiverSim {
 public:
  explicit NmeaReceiverSim(NmeaReceiverOptions options = {});
  ~NmeaReceiverSim();

  void start();
  void stop();

  PtyPort& port() { return port_; }
  const std::string& slavePath() const { return port_.slavePath(); }

  // Command lines received (without line end), oldest first.
  std::vector<std::string> commands() const;
  void clearCommands();
  // Waits until a received command starts with prefix; true when it came within timeout_ms.
  bool waitForCommand(const std::string& prefix, int timeout_ms) const;

  unsigned int baud() const { return baud_; }
  bool inStandby() const { return standby_; }
  bool hasFix() const;
  // Output period per sentence name in ms (0 off).
  std::map<std::string, int> outputPeriods() const;
  uint64_t sentencesSent() const { return sent_; }
  // Every GGA with a fix sent so far, oldest first.
  std::vector<NmeaEpoch> epochs() const;
  uint64_t restarts() const { return restarts_; }
  uint64_t factoryResets() const { return factory_resets_; }

  void setNoise(const NmeaNoise& noise);
  // A receiver without sky view keeps sending, without a fix.
  void setSkyVisible(bool visible);
  // Sends raw bytes (for tests of odd input).
  void inject(const std::string& bytes);

 private:
  void run();
  void handleInput();
  void handleCommand(const std::string& line);
  void handleMtk(const std::string& body);
  void handleSirf(const std::string& body);
  void emitEpoch(int64_t now_ms);
  void send(std::string sentence);
  void sendRaw(const std::string& bytes);
  void restart(double fix_s);
  void factoryDefaults();
  std::string sentence(const std::string& name, int64_t utc_ms);
  void position(double t_s, double& lat, double& lon, double& alt, double& sog, double& cog) const;
  int64_t utcNow() const;
  // The time an epoch due at utc_ms tells, and its RMC fault (see the options).
  void tellEpoch(int64_t utc_ms);
  int64_t monoMs() const;

  NmeaReceiverOptions opt_;
  PtyPort port_;
  std::thread thread_;
  std::atomic<bool> running_{false};

  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<NmeaEpoch> epochs_;
  uint64_t fixed_ggas_ = 0;
  uint64_t fixed_epochs_ = 0;
  struct Told {
    int64_t due = -1;  // the epoch's own time
    int64_t utc = 0;   // the time its sentences carry
    RmcFault rmc = RmcFault::none;
  } told_;
  int64_t jump_ms_ = 0;         // what the receiver's time is off its epochs' own since a time jump
  int64_t first_day_ms_ = -1;   // midnight before the first epoch told (for stale_date)
  std::map<std::string, int> period_ms_;
  // When each sentence is next due, on the monotonic clock, and the UTC time it will carry.
  struct Due {
    int64_t mono = 0, utc = 0;
  };
  std::map<std::string, Due> next_due_;
  std::string input_;
  NmeaNoise noise_;
  std::mt19937 rng_;
  std::atomic<unsigned int> baud_{0};
  std::atomic<bool> standby_{false};
  std::atomic<bool> sky_{true};
  int64_t start_mono_ = 0;
  int64_t fix_at_ms_ = 0;  // monotonic time of the next fix
  int64_t pending_baud_at_ = 0;
  unsigned int pending_baud_ = 0;
  int mtk_fix_interval_ms_ = 1000;
  std::map<std::string, int> mtk_every_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> restarts_{0};
  std::atomic<uint64_t> factory_resets_{0};
};

// "*" and the two-digit checksum of the text between '$' and the end of body.
std::string nmeaChecksum(const std::string& body_with_dollar);

}  // namespace korva::sim
