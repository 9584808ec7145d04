#pragma once
// The GNSS program's receiver loop: one RMC and one GGA per cycle, the latest values of a fix,
// the search count that ends the program when no fix comes.
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GNSS/GNSS.hpp"

namespace korva_zrw {

// The latest values, shared under the owner's value lock.
struct ZRWValues {
  float latitude = 0.0f;   // signed degrees, south negative
  float longitude = 0.0f;  // signed degrees, west negative
  float ortho_height = 0.0f;
  float geoid_height = 0.0f;
  float altitude = 0.0f;  // above the ellipsoid: orthometric height + geoid separation
  // What the last fix's epoch did not say is absent: "none" for the time, no speed, no angle.
  std::string time = "none";
  int satellites = 0;
  int status = 0;  // 0 fix, -1 searching
  int quality = 0;
  std::optional<int> speed = 0;
  std::optional<float> angle = 0.0f;
};

// "%d-%m-%y %H-%M-%S" of the receiver's calendar time (two-digit year in tm_year).
std::string fixTimeText(const std::tm& utc);

// The values of one fix from its two sentences; status and the search count are the loop's.
// Like the GGA's, the library's RMC message keeps the previous value of a field the sentence
// leaves empty: time, speed and course are taken only where the RMC gave them, and only from an
// RMC that names the GGA's epoch.
void takeFix(const KorvaIO::GNSS::Formats::GGAMessage& gga, const KorvaIO::GNSS::Formats::RMCMessage& rmc,
             ZRWValues& values);

// More consecutive cycles without a fix than this end the program.
constexpr int kMaxSearchCycles = 30;
// Sentences read again in a cycle to find a GGA and an RMC of one epoch.
constexpr int kEpochMatchTries = 3;

// What an epoch's GGA says of the fix. The library's message keeps the previous value of every
// field a sentence leaves empty, so a fix is taken only from a GGA that gave all it needs:
// none (quality 0, or no satellite in use), whole, or incomplete (a field of the fix empty).
enum class GgaFix { none, whole, incomplete };
GgaFix ggaFix(const std::string& raw);

// The UTC time field of a sentence ("hhmmss.ss"), empty when it has none.
std::string sentenceTime(const std::string& raw);
// later - earlier in seconds, for two such fields less than half a day apart (midnight between
// them included); 0 when either is empty.
double secondsBetween(const std::string& earlier, const std::string& later);

// When an epoch was: its UTC time field and, when its RMC gave one, the date ("ddmmyy").
struct EpochTime {
  std::string time;
  std::string date;
};
// The epoch of a GGA and the RMC read with it.
EpochTime epochOf(const std::string& gga_raw, const std::string& rmc_raw);
// to - from in seconds. With both dates, by whole date and time: two-digit years 80 to 99 are
// 1980 to 1999 and 00 to 79 are 2000 to 2079 (the receivers count from 1980). Without both, by
// the time of day, less than half a day apart (midnight between them included). Nothing when
// either has no time.
std::optional<double> secondsFrom(const EpochTime& from, const EpochTime& to);
// now is later than last (anything is, when last is empty). An epoch without a time is never later.
bool newerEpoch(const EpochTime& last, const EpochTime& now);

// Which epochs give a new fix. An epoch not newer than the last fix is refused: a receiver that
// repeats or replays one has nothing new to give. But a receiver whose time went back for good
// (a reset to its default date, a week-number rollover, a date that lags after midnight) would
// never give one again: once kNewBaseEpochs fixes in a row, none newer than the last fix, each
// follow the one before by the time that passed between them, their time is taken as the new
// base.
class EpochJudge {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kNewBaseEpochs = 3;
  // How far an epoch's time may stray from the time that passed since the one before it: it is
  // read up to an epoch after it was sent.
  static constexpr double kFollowSlackS = 1.5;
  enum class Verdict { newer, refused, new_base };
  // A fix of epoch now, read at at.
  Verdict fix(const EpochTime& now, Clock::time_point at);
  // A cycle without a fix: a run of refused epochs is broken.
  void noFix() { run_.clear(); }
  const EpochTime& last() const { return last_; }

 private:
  EpochTime last_;  // the epoch published last as a fix
  struct Seen {
    EpochTime epoch;
    Clock::time_point at;
  };
  std::vector<Seen> run_;  // refused epochs in a row, each following the one before
};

struct ReceiverTiming {
  int settle_ms = 1000;  // after set-up, before the first cycle
  int search_ms = 5000;  // after a cycle without a fix
  // A read skips corrupt sentences until a valid one comes within this long: the bound the
  // library gives a silent receiver.
  int valid_sentence_ms = NMEA_GNSS::kSilenceMs;
};

struct ReceiverHooks {
  std::function<bool()> stopping;
  // Sleeps up to ms; false once stopping.
  std::function<bool(int ms)> pause;
  // The length of a cycle (fixed ones keep to a schedule of start times).
  std::function<int()> cycle_ms;
  // After each cycle, fix or not, with a copy of the values.
  std::function<void(const ZRWValues&)> publish;
  std::function<void(const std::string&)> info;
};

// Sets the receiver up on uart_path (a system path) and runs cycles until the hooks say stop
// (result 0) or the receiver fails or finds no fix for too long (result EXIT_FAILURE, after
// printing why). values is written under lock.
int runReceiver(KorvaIO::GNSS::Base& receiver, const std::string& uart_path, const ReceiverTiming& timing,
                std::mutex& lock, ZRWValues& values, const ReceiverHooks& hooks);

}  // namespace korva_zrw
