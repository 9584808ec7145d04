#include "ZRWReceiver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

namespace korva_zrw {

using namespace KorvaIO::GNSS;

std::string fixTimeText(const std::tm& utc) {
  char text[32];
  if (std::strftime(text, sizeof text, "%d-%m-%y %H-%M-%S", &utc) == 0) return std::string();
  return text;
}

namespace {

// The fields after "$--XXX," up to the checksum.
std::vector<std::string> fieldsOf(const std::string& raw) {
  std::vector<std::string> f;
  const std::string body = raw.substr(0, raw.find('*'));
  for (size_t at = body.find(','); at != std::string::npos;) {
    const auto next = body.find(',', at + 1);
    f.push_back(body.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return f;
}

bool emptyField(const std::vector<std::string>& f, size_t i) {
  return i >= f.size() || f[i].find_first_not_of(' ') == std::string::npos;
}

enum { kRmcTime = 0, kRmcStatus, kRmcLat, kRmcNS, kRmcLon, kRmcEW, kRmcSpeed, kRmcCourse, kRmcDate };

// Two time fields name one epoch.
bool sameEpoch(const std::string& a, const std::string& b) {
  return a.size() >= 6 && b.size() >= 6 && secondsBetween(a, b) == 0.0;
}

bool isDate(const std::string& d) {
  return d.size() == 6 && d.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void takeFix(const Formats::GGAMessage& gga, const Formats::RMCMessage& rmc, ZRWValues& values) {
  const std::vector<std::string> f = fieldsOf(rmc.raw);
  const bool own = sameEpoch(sentenceTime(rmc.raw), sentenceTime(gga.raw));
  auto given = [&](size_t i) { return own && !emptyField(f, i); };
  values.latitude = gga.latitude;
  values.longitude = gga.longitude;
  values.ortho_height = gga.orthometricHeight;
  values.geoid_height = gga.geoidHeight;
  values.quality = gga.fixQuality;
  values.satellites = gga.satellites;
  values.altitude = gga.orthometricHeight + gga.geoidHeight;
  values.time = given(kRmcDate) && isDate(f[kRmcDate]) ? fixTimeText(rmc.utcTime) : "none";
  if (values.time.empty()) values.time = "none";
  values.speed = given(kRmcSpeed) ? std::optional<int>(static_cast<int>(rmc.speedOverGround)) : std::nullopt;
  values.angle = given(kRmcCourse) ? std::optional<float>(rmc.course) : std::nullopt;
}

EpochTime epochOf(const std::string& gga_raw, const std::string& rmc_raw) {
  EpochTime e{sentenceTime(gga_raw), std::string()};
  const std::vector<std::string> f = fieldsOf(rmc_raw);
  if (sameEpoch(sentenceTime(rmc_raw), e.time) && !emptyField(f, kRmcDate) && isDate(f[kRmcDate]))
    e.date = f[kRmcDate];
  return e;
}

namespace {

// Days from 1 January 1970 to a "ddmmyy" date, the year in the receivers' century window;
// nothing for a date no calendar has.
std::optional<long> daysOf(const std::string& ddmmyy) {
  if (!isDate(ddmmyy)) return std::nullopt;
  const int day = std::atoi(ddmmyy.substr(0, 2).c_str());
  const int month = std::atoi(ddmmyy.substr(2, 2).c_str());
  const int yy = std::atoi(ddmmyy.substr(4, 2).c_str());
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // The civil-from-days inverse (March-based years), exact for the Gregorian calendar.
  const long year = (yy >= 80 ? 1900 : 2000) + yy - (month <= 2 ? 1 : 0);
  const long era_year = year % 400;
  const long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const long day_of_era = era_year * 365 + era_year / 4 - era_year / 100 + day_of_year;
  return (year / 400) * 146097 + day_of_era - 719468;
}

double secondOfDay(const std::string& t) {
  return std::atoi(t.substr(0, 2).c_str()) * 3600.0 + std::atoi(t.substr(2, 2).c_str()) * 60.0 +
         std::atof(t.substr(4).c_str());
}

}  // namespace

std::optional<double> secondsFrom(const EpochTime& from, const EpochTime& to) {
  if (from.time.size() < 6 || to.time.size() < 6) return std::nullopt;
  const auto from_day = daysOf(from.date), to_day = daysOf(to.date);
  if (from_day && to_day)
    return (*to_day - *from_day) * 86400.0 + secondOfDay(to.time) - secondOfDay(from.time);
  return secondsBetween(from.time, to.time);
}

bool newerEpoch(const EpochTime& last, const EpochTime& now) {
  if (now.time.size() < 6) return false;
  if (last.time.size() < 6) return true;
  return secondsFrom(last, now).value_or(0.0) > 0.0;
}

EpochJudge::Verdict EpochJudge::fix(const EpochTime& now, Clock::time_point at) {
  if (newerEpoch(last_, now)) {
    last_ = now;
    run_.clear();
    return Verdict::newer;
  }
  if (!run_.empty()) {
    const auto told = secondsFrom(run_.back().epoch, now);
    const double passed = std::chrono::duration<double>(at - run_.back().at).count();
    if (!told || !(*told > 0.0) || std::fabs(*told - passed) > kFollowSlackS) run_.clear();
  }
  if (now.time.size() < 6) return Verdict::refused;
  run_.push_back({now, at});
  if (static_cast<int>(run_.size()) < kNewBaseEpochs) return Verdict::refused;
  last_ = now;
  run_.clear();
  return Verdict::new_base;
}

namespace {

// One read that skips sentences failing their checksum or parse. Returns nothing on success,
// else the lines that say why: the library's message, and the last bad line if one came.
template <class Message>
std::optional<std::string> readValid(const std::function<bool(KorvaIO::ValueResponse<Message>&)>& read,
                                     const char* name, int limit_ms, KorvaIO::ValueResponse<Message>& response) {
  const std::string unparsable = std::string("ERROR: Last ") + name + " message could not be parsed: ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::string last_bad;
  for (;;) {
    if (read(response)) return std::nullopt;
    if (response.message.rfind(unparsable, 0) != 0) break;
    last_bad = response.message;
    if (std::chrono::steady_clock::now() >= deadline) return last_bad;
  }
  if (last_bad.empty()) return response.message;
  return response.message + "\n" + last_bad;
}

// Sentence lines end with CR LF; the message ends where the line did.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// An epoch for a log line: its date (when it has one) and time as the receiver sent them.
std::string epochText(const EpochTime& e) { return e.date.empty() ? e.time : e.date + " " + e.time; }

}  // namespace

std::string sentenceTime(const std::string& raw) {
  const auto first = raw.find(',');
  if (first == std::string::npos) return std::string();
  const auto second = raw.find(',', first + 1);
  return raw.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

GgaFix ggaFix(const std::string& raw) {
  const std::vector<std::string> f = fieldsOf(raw);
  enum { kLat = 1, kNS, kLon, kEW, kQuality, kSatellites, kHdop, kHeight, kHeightUnit, kGeoid };
  auto empty = [&](size_t i) { return emptyField(f, i); };
  if (empty(kQuality)) return GgaFix::incomplete;
  if (std::atol(f[kQuality].c_str()) == 0) return GgaFix::none;
  if (empty(kSatellites)) return GgaFix::incomplete;
  if (std::atol(f[kSatellites].c_str()) == 0) return GgaFix::none;
  for (size_t i : {kLat, kNS, kLon, kEW, kHeight, kGeoid})
    if (empty(i)) return GgaFix::incomplete;
  return GgaFix::whole;
}

double secondsBetween(const std::string& earlier, const std::string& later) {
  if (earlier.size() < 6 || later.size() < 6) return 0.0;
  auto ofDay = [](const std::string& t) {
    return std::atoi(t.substr(0, 2).c_str()) * 3600.0 + std::atoi(t.substr(2, 2).c_str()) * 60.0 +
           std::atof(t.substr(4).c_str());
  };
  double d = ofDay(later) - ofDay(earlier);
  if (d > 43200) d -= 86400;  // across midnight
  if (d < -43200) d += 86400;
  return d;
}

int runReceiver(Base& receiver, const std::string& uart_path, const ReceiverTiming& timing, std::mutex& lock,
                ZRWValues& values, const ReceiverHooks& hooks) {
  Config config = ErinomeI::DefaultConfig();
  config.settings.port = uart_path;
  std::cout << "Initializing GPS Sensor @ " << uart_path << std::endl;
  KorvaIO::VoidResponse init;
  const bool init_ok = receiver.Init(config, init);
  if (!init_ok) {
    // Tolerated: the reads below then fail and end the program.
    std::cout << "Failed to initialize nmea gps: " << init.message << std::endl;
  }
  hooks.info("Set GGA and RMC modes");
  std::cout << "GNSS Instance Ready" << std::endl;
  if (!hooks.pause(timing.settle_ms)) return 0;

  // Init selected GGA and RMC: the selection is sent again only while the receiver has not taken it.
  bool formats_selected = init_ok;
  int retry = 0;
  EpochJudge judge;
  // Fixed cycles keep a schedule of their own: a late wake-up shortens the next pause rather than
  // pushing every later cycle back, which would add up until one woke after two epochs and
  // skipped one. Other cycles start it anew.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> scheduled;
  while (!hooks.stopping()) {
    const auto cycle_start = scheduled.value_or(Clock::now());
    scheduled.reset();
    std::cout << "Start Reading Data" << std::endl;
    if (retry > kMaxSearchCycles) {
      std::cout << "30 sec time out" << std::endl;
      return EXIT_FAILURE;
    }
    if (!formats_selected) {
      KorvaIO::VoidResponse format;
      formats_selected = receiver.SetReadFormat(Formats::GGA | Formats::RMC, format);
      if (!formats_selected) std::cout << "Failed to set read format: " << format.message << std::endl;
    }
    // What queued up since the last cycle is old: the reads take the newest sentences.
    KorvaIO::ValueResponse<int> skip;
    receiver.SkipToNewest(skip);
    KorvaIO::ValueResponse<Formats::RMCMessage> rmc;
    KorvaIO::ValueResponse<Formats::GGAMessage> gga;
    auto readRmc = [&] {
      auto failure = readValid<Formats::RMCMessage>([&](auto& r) { return receiver.ReadRMC(r); }, "RMC",
                                                    timing.valid_sentence_ms, rmc);
      if (failure) std::cout << trimmed(*failure) << std::endl;
      return !failure;
    };
    auto readGga = [&] {
      auto failure = readValid<Formats::GGAMessage>([&](auto& r) { return receiver.ReadGGA(r); }, "GGA",
                                                    timing.valid_sentence_ms, gga);
      if (failure) std::cout << trimmed(*failure) << std::endl;
      return !failure;
    };
    // Position, time and speed of one epoch: the newest GGA and RMC kept apart can belong to two
    // (the skip may end between an epoch's sentences, or a damaged one left a gap), so the older
    // one is read again; the library keeps the other kind passing meanwhile.
    enum class Epoch { one, mixed, failed };
    auto matchEpoch = [&] {
      for (int tries = 0;; ++tries) {
        const double gap = secondsBetween(sentenceTime(gga.value.raw), sentenceTime(rmc.value.raw));
        if (gap == 0.0) return Epoch::one;
        if (tries == kEpochMatchTries) return Epoch::mixed;
        if (!(gap > 0.0 ? readGga() : readRmc())) return Epoch::failed;
      }
    };
    Epoch epoch;
    do {
      if (!readRmc() || !readGga()) return EXIT_FAILURE;
      epoch = matchEpoch();
      // A cycle that woke just before the receiver's next epoch finds the one it published last:
      // it waits for that next epoch rather than publish the old one again and skip the new one.
      const EpochTime found = epochOf(gga.value.raw, rmc.value.raw);
      const EpochTime& last_fix = judge.last();
      if (epoch == Epoch::one && !last_fix.time.empty() && !found.time.empty() && !newerEpoch(last_fix, found)) {
        epoch = readRmc() && readGga() ? matchEpoch() : Epoch::failed;
      }
      // Sentences still waiting once it has an epoch: the thread was not run for a while after the
      // skip (a busy machine) and read what queued up meanwhile. It takes the newest instead.
    } while (epoch == Epoch::one && receiver.SkipToNewest(skip) && skip.value > 0);
    if (epoch == Epoch::failed) return EXIT_FAILURE;
    // A GGA that claims a fix but leaves a field of it empty would publish the previous epoch's
    // value for it: nothing of this cycle is published either.
    const GgaFix claim = ggaFix(gga.value.raw);
    if (epoch == Epoch::mixed || claim == GgaFix::incomplete) {
      // Nothing of this cycle is published rather than a fix made of two epochs.
      if (!hooks.pause(hooks.cycle_ms())) return 0;
      continue;
    }
    const auto read_at = Clock::now();
    KorvaIO::ValueResponse<bool> fixed;
    bool fix = receiver.IsFixed(fixed) && fixed.value && claim == GgaFix::whole;
    // A receiver that repeats an epoch, or sends an older one, has no new fix to give: the cycle
    // is one without a fix, and counts towards the search's end. One whose time went back for
    // good gives fixes again once its epochs have followed each other for a few cycles.
    if (fix) {
      const EpochTime before = judge.last();
      const EpochTime epoch_time = epochOf(gga.value.raw, rmc.value.raw);
      switch (judge.fix(epoch_time, read_at)) {
        case EpochJudge::Verdict::newer:
          break;
        case EpochJudge::Verdict::refused:
          std::cout << "Epoch " << (epoch_time.time.empty() ? "without a time" : epochText(epoch_time))
                    << " is not newer than the last fix" << std::endl;
          fix = false;
          break;
        case EpochJudge::Verdict::new_base:
          hooks.info("The receiver's time went back from " + epochText(before) + " to " + epochText(epoch_time) +
                     ": its epochs follow each other, fixes go on from its new time");
          break;
      }
    } else {
      judge.noFix();
    }
    ZRWValues snapshot;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (fix) {
        values.status = 0;
        takeFix(gga.value, rmc.value, values);
      } else {
        values.status = -1;
      }
      snapshot = values;
    }
    if (fix) {
      std::cout << "Fixed!..." << std::endl;
      retry = 1;  // a fix counts as the first try of the next search
    } else {
      ++retry;
      std::cout << "No data. Searching... retry: " << retry << std::endl;
      if (!hooks.pause(timing.search_ms)) return 0;
    }
    hooks.publish(snapshot);
    // A fixed cycle lasts 1000 / frequency ms from its scheduled start (from now once it is a
    // whole cycle behind); a search pauses a whole cycle more.
    int pause_ms = hooks.cycle_ms();
    if (fix) {
      const auto period = std::chrono::milliseconds(pause_ms);
      const auto now = Clock::now();
      scheduled = cycle_start + period <= now - period ? now : cycle_start + period;
      pause_ms = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*scheduled - now).count()));
    }
    if (!hooks.pause(pause_ms)) return 0;
  }
  return 0;
}

}  // namespace korva_zrw
