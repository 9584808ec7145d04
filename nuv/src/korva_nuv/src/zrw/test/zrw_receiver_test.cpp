// The receiver loop: values of real sentences through the real receiver on a pseudo-terminal,
// and the search rule over a scripted receiver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/nmea_receiver.hpp>
#include <korva/sim/pty_port.hpp>
#include <korva/sim/wait.hpp>

#include "GNSS/GNSS.hpp"
#include "ZRWReceiver.hpp"

using namespace korva_zrw;
using namespace KorvaIO::GNSS;

namespace {

std::string nmea(const std::string& body) {
  unsigned char sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

// A receiver that sends the next scripted sentences whenever the loop pauses (after set-up and
// after each cycle), so that they are all waiting when the next cycle starts. What follows a '|'
// in a reply leaves a second later, while the cycle reads.
class ScriptedPort {
 public:
  explicit ScriptedPort(std::vector<std::string> replies) : replies_(replies.begin(), replies.end()) {}
  ~ScriptedPort() {
    for (auto& t : later_) t.join();
    if (slave_ >= 0) close(slave_);
  }
  korva::sim::PtyPort& port() { return port_; }

  void sendNext() {
    if (replies_.empty()) return;
    const std::string reply = replies_.front();
    replies_.pop_front();
    const auto bar = reply.find('|');
    const std::string now = reply.substr(0, bar);
    port_.write(now);
    if (bar != std::string::npos) {
      later_.emplace_back([this, rest = reply.substr(bar + 1)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        port_.write(rest);
      });
    }
    // The receiver's descriptor sees the bytes once the terminal has queued them.
    if (slave_ < 0) slave_ = open(port_.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    korva::sim::waitUntil(
        [&] {
          int n = 0;
          return ioctl(slave_, FIONREAD, &n) == 0 && n >= static_cast<int>(now.size());
        },
        std::chrono::milliseconds(1000));
  }

 private:
  korva::sim::PtyPort port_;
  std::deque<std::string> replies_;
  std::vector<std::thread> later_;
  int slave_ = -1;
};

// Runs the loop until `cycles` publications; returns the published values and the result.
struct LoopRun {
  std::vector<ZRWValues> published;
  int result = -1;
};

LoopRun runCycles(Base& receiver, const std::string& path, int cycles, ScriptedPort* port = nullptr) {
  LoopRun run;
  std::mutex lock;
  ZRWValues values;
  ReceiverHooks hooks;
  hooks.stopping = [&] { return static_cast<int>(run.published.size()) >= cycles; };
  hooks.pause = [&](int) {
    if (port) port->sendNext();
    return !hooks.stopping();
  };
  hooks.cycle_ms = [] { return 0; };
  hooks.publish = [&](const ZRWValues& v) { run.published.push_back(v); };
  hooks.info = [](const std::string&) {};
  run.result = runReceiver(receiver, path, ReceiverTiming{0, 0, 100}, lock, values, hooks);
  return run;
}

struct MappingCase {
  const char* name;
  std::vector<std::string> cycles;  // what the receiver sends after each sentence selection
  ZRWValues expected;
};

}  // namespace

TEST(ZRWReceiver, ValuesFromSentences) {
  const std::string rmc_fix = "GPRMC,140509.00,A,6010.1914,N,02456.3027,E,3.9,254.5,070324,,,A";
  const std::string gga_fix = "GPGGA,140509.00,6010.1914,N,02456.3027,E,1,08,0.9,120.5,M,47.25,M,,";
  const std::string rmc_void = "GPRMC,140510.00,V,,,,,,,070324,,,N";
  const std::string gga_void = "GPGGA,140510.00,,,,,0,00,99.99,,,,,,";
  auto values = [](float lat, float lon, float ortho, float geoid, float alt, const char* time, int sats, int status,
                   int quality, std::optional<int> speed, std::optional<float> angle) {
    ZRWValues v;
    v.latitude = lat, v.longitude = lon, v.ortho_height = ortho, v.geoid_height = geoid, v.altitude = alt;
    v.time = time, v.satellites = sats, v.status = status, v.quality = quality, v.speed = speed, v.angle = angle;
    return v;
  };
  auto pair = [](const std::string& rmc, const std::string& gga) { return nmea(rmc) + nmea(gga); };
  const ZRWValues fix_values =
      values(60.169857f, 24.938378f, 120.5f, 47.25f, 167.75f, "07-03-24 14-05-09", 8, 0, 1, 3, 254.5f);
  const std::string rmc_next = "GPRMC,140510.00,A,6010.1914,N,02456.3027,E,7.2,180.0,070324,,,A";
  const std::string gga_next = "GPGGA,140510.00,6010.1914,N,02456.3027,E,1,08,0.9,120.5,M,47.25,M,,";
  // The next epoch's RMC without one field or another.
  auto without = [&](int field) {
    std::string rmc = rmc_next;
    size_t at = 0;
    for (int i = 0; i <= field; ++i) at = rmc.find(',', at) + 1;
    return rmc.erase(at, rmc.find(',', at) - at);
  };
  enum { kTime, kStatus, kLat, kNS, kLon, kEW, kSpeed, kCourse, kDate };
  const ZRWValues next_values =
      values(60.169857f, 24.938378f, 120.5f, 47.25f, 167.75f, "07-03-24 14-05-10", 8, 0, 1, 7, 180.0f);
  auto next_but = [&](const char* time, std::optional<int> speed, std::optional<float> angle) {
    ZRWValues v = next_values;
    v.time = time, v.speed = speed, v.angle = angle;
    return v;
  };
  ZRWValues repeated = fix_values;
  repeated.status = -1;
  std::string corrupt_rmc = nmea(rmc_void);
  corrupt_rmc[corrupt_rmc.size() - 3] ^= 1;  // checksum digit
  const MappingCase cases[] = {
      {"north east, heights added, speed truncated", {pair(rmc_fix, gga_fix)}, fix_values},
      {"south west",
       {pair("GPRMC,235959.00,A,3352.1280,S,07040.1580,W,0.4,12.0,311299,,,A",
             "GPGGA,235959.00,3352.1280,S,07040.1580,W,2,12,0.8,-5.5,M,10.0,M,,")},
       values(-33.8688f, -70.6693f, -5.5f, 10.0f, 4.5f, "31-12-99 23-59-59", 12, 0, 2, 0, 12.0f)},
      {"searching before the first fix", {pair(rmc_void, gga_void)}, values(0, 0, 0, 0, 0, "none", 0, -1, 0, 0, 0)},
      {"searching after a fix keeps its values",
       {pair(rmc_fix, gga_fix), pair(rmc_void, gga_void)},
       values(60.169857f, 24.938378f, 120.5f, 47.25f, 167.75f, "07-03-24 14-05-09", 8, -1, 1, 3, 254.5f)},
      {"older sentences waiting: the newest of each type", {pair(rmc_void, gga_void) + pair(rmc_fix, gga_fix)},
       fix_values},
      {"a corrupt newest sentence: the newest valid one", {pair(rmc_fix, gga_fix) + corrupt_rmc}, fix_values},
      // GGA leaves before RMC: a cycle can start between an epoch's two sentences.
      {"position and time of one epoch",
       {nmea("GPGGA,140508.00,6010.0000,N,02456.0000,E,1,08,0.9,120.5,M,47.25,M,,") +
        nmea("GPRMC,140508.00,A,6010.0000,N,02456.0000,E,0.0,0.0,070324,,,A") + nmea(gga_fix) + "|" +
        nmea(rmc_fix)},
       fix_values},
      // What an epoch's RMC leaves empty is absent from its fix, not the previous epoch's.
      {"no speed", {pair(rmc_fix, gga_fix), pair(without(kSpeed), gga_next)}, next_but("07-03-24 14-05-10", {}, 180.0f)},
      {"no course", {pair(rmc_fix, gga_fix), pair(without(kCourse), gga_next)}, next_but("07-03-24 14-05-10", 7, {})},
      {"no date", {pair(rmc_fix, gga_fix), pair(without(kDate), gga_next)}, next_but("none", 7, 180.0f)},
      {"no time: nothing of the RMC", {pair(rmc_fix, gga_fix), pair(without(kTime), gga_next)},
       next_but("none", {}, {})},
      // The same epoch again (the cycle reads once more and meets it again): no fix.
      {"a repeated epoch", {pair(rmc_fix, gga_fix), pair(rmc_fix, gga_fix) + "|" + pair(rmc_fix, gga_fix)}, repeated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korva::sim::BoardRoot board;
    ScriptedPort port(c.cycles);
    port.port().linkInto(board.dir(), "/dev/ttySTM1");
    Factory factory;
    auto receiver = factory.Create(Devices::ErinomeI);
    ASSERT_NE(dynamic_cast<ErinomeI*>(receiver.get()), nullptr);
    const LoopRun run = runCycles(*receiver, "/dev/ttySTM1", static_cast<int>(c.cycles.size()), &port);
    ASSERT_EQ(run.result, 0);
    ASSERT_EQ(run.published.size(), c.cycles.size());
    const ZRWValues& v = run.published.back();
    const ZRWValues& e = c.expected;
    EXPECT_NEAR(v.latitude, e.latitude, 1e-5);
    EXPECT_NEAR(v.longitude, e.longitude, 1e-5);
    EXPECT_FLOAT_EQ(v.ortho_height, e.ortho_height);
    EXPECT_FLOAT_EQ(v.geoid_height, e.geoid_height);
    EXPECT_FLOAT_EQ(v.altitude, e.altitude);
    EXPECT_EQ(v.time, e.time);
    EXPECT_EQ(v.satellites, e.satellites);
    EXPECT_EQ(v.status, e.status);
    EXPECT_EQ(v.quality, e.quality);
    EXPECT_EQ(v.speed, e.speed);
    EXPECT_EQ(v.angle, e.angle);  // course fields parse exactly
  }
}

namespace {

// A receiver whose RMC reads follow a script: 'F' fix, 'n' no fix, 'R' the read fails, 'B' an
// unparsable sentence, 'X' nothing but unparsable sentences from then on.
class ScriptedReceiver : public Base {
 public:
  explicit ScriptedReceiver(std::string script) : script_(std::move(script)) {}
  bool Init(const KorvaIO::ConfigBase&, KorvaIO::VoidResponse& r) override { return r.success = true; }
  bool Ping(KorvaIO::VoidResponse& r) override { return r.success = true; }
  bool SetReadFormat(Formats::MessageFormat, KorvaIO::VoidResponse& r) override { return r.success = true; }
  bool ReadRMC(KorvaIO::ValueResponse<Formats::RMCMessage>& r) override {
    step_ = cycle_ < script_.size() ? script_[cycle_] : step_ == 'X' ? 'X' : 'n';
    ++cycle_;
    r.value.utcTime.tm_mday = 1;
    r.value.utcTime.tm_year = 24;
    // One epoch a cycle, a second apart.
    std::snprintf(time_, sizeof time_, "%02zu%02zu%02zu.00", cycle_ / 3600 % 24, cycle_ / 60 % 60, cycle_ % 60);
    r.value.raw = std::string("$GPRMC,") + time_ + ",A,0130.0000,N,00000.0000,E,0.0,0.0,010124,,,A*00";
    r.message = "";
    if (step_ == 'R') r.message = "ERROR: RMC message could not be obtained in time";
    if (step_ == 'B' || step_ == 'X') r.message = "ERROR: Last RMC message could not be parsed: $GPRMC,1*00\r\n";
    return r.success = r.message.empty();
  }
  bool ReadGGA(KorvaIO::ValueResponse<Formats::GGAMessage>& r) override {
    r.value.latitude = 1.5f;
    r.value.raw = std::string("$GPGGA,") + time_ +
                  (step_ == 'F' ? ",0130.0000,N,00000.0000,E,1,08,0.9,1.0,M,1.0,M,,*00" : ",,,,,0,00,99.99,,,,,,*00");
    return r.success = true;
  }
  bool IsFixed(KorvaIO::ValueResponse<bool>& r) override {
    r.value = step_ == 'F';
    return r.success = true;
  }

 private:
  std::string script_;
  std::size_t cycle_ = 0;
  char step_ = 'n';
  char time_[16] = "";
};

}  // namespace

// Which GGAs a fix may be taken from: the library keeps the last value of a field a sentence
// leaves empty, so a fix takes every one of its fields from its own sentence.
TEST(ZRWReceiver, GgaGivesTheWholeFix) {
  const struct {
    const char* gga;
    GgaFix expected;
  } cases[] = {
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,1,08,0.9,120.5,M,47.25,M,,*00", GgaFix::whole},
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,2,12,0.9,-5.5,M,0.0,M,1.2,0001", GgaFix::whole},
      {"$GPGGA,140510.00,,,,,0,00,99.99,,,,,,*00", GgaFix::none},
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,1,00,0.9,120.5,M,47.25,M,,*00", GgaFix::none},
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,1,08,0.9,,M,,M,,*00", GgaFix::incomplete},
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,1,08,0.9,120.5,M,,M,,*00", GgaFix::incomplete},
      {"$GPGGA,140509.00,,,,,1,08,0.9,,M,,M,,*00", GgaFix::incomplete},
      {"$GPGGA,140509.00,6010.1914,N,,E,1,08,0.9,120.5,M,47.25,M,,*00", GgaFix::incomplete},
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,,08,0.9,120.5,M,47.25,M,,*00", GgaFix::incomplete},
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,1,,0.9,120.5,M,47.25,M,,*00", GgaFix::incomplete},
      {"$GPGGA,140509.00,6010.1914,N,02456.3027,E,1,08*00", GgaFix::incomplete},
      {"", GgaFix::incomplete},
  };
  for (const auto& c : cases) EXPECT_EQ(ggaFix(c.gga), c.expected) << c.gga;
}

// Which epoch is later than the last fix's: by date and time when both have a date, by the time
// of day (midnight between them) when not; one without a time never is.
TEST(ZRWReceiver, NewerEpoch) {
  const struct {
    EpochTime last, now;
    bool newer;
  } cases[] = {
      {{"", ""}, {"120015.00", "171226"}, true},
      {{"120015.00", "171226"}, {"120016.00", "171226"}, true},
      {{"120015.00", "171226"}, {"120015.00", "171226"}, false},
      {{"120015.00", "171226"}, {"120015.50", "171226"}, true},
      {{"120015.00", "171226"}, {"120009.00", "171226"}, false},
      {{"235959.00", "161226"}, {"000000.00", "171226"}, true},
      {{"000000.00", "171226"}, {"235959.00", "161226"}, false},
      {{"120015.00", "171226"}, {"120015.00", "171227"}, true},
      {{"235959.00", ""}, {"000001.00", ""}, true},
      {{"120015.00", "171226"}, {"120016.00", ""}, true},
      {{"120015.00", ""}, {"120015.00", "171226"}, false},
      {{"120015.00", ""}, {"120009.00", ""}, false},
      {{"120015.00", "171226"}, {"", "171226"}, false},
      {{"", ""}, {"", ""}, false},
      // Whole dates in the receivers' century: 1980 and 2000 come before 2024.
      {{"120015.00", "060180"}, {"120015.00", "070324"}, true},
      {{"120015.00", "070324"}, {"120015.00", "060180"}, false},
      {{"235959.00", "311299"}, {"000000.00", "010100"}, true},
      {{"120015.00", "070324"}, {"000000.00", "010100"}, false},
      {{"120015.00", "280224"}, {"120015.00", "010324"}, true},
      // A date no calendar has is no date: the time of day decides.
      {{"120015.00", "171226"}, {"120016.00", "171326"}, true},
      {{"120015.00", "171226"}, {"120014.00", "001226"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerEpoch(c.last, c.now), c.newer)
        << c.last.time << " " << c.last.date << " -> " << c.now.time << " " << c.now.date;
  }
}

// Which fixes give a new epoch: one not newer than the last fix is refused, until a few of them
// in a row follow each other by the time that passed between them: then they are the new time.
TEST(ZRWReceiver, EpochJudgeTakesATimeThatWentBackForGood) {
  struct Step {
    const char* time;
    const char* date;
    double at_s;  // when it was read
    char verdict;  // 'N' newer, 'R' refused, 'B' a new base; '-' a cycle without a fix
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a reset to the default date",
       {{"120000.00", "171226", 0, 'N'}, {"000000.00", "010100", 1, 'R'}, {"000001.00", "010100", 2, 'R'},
        {"000002.00", "010100", 3, 'B'}, {"000003.00", "010100", 4, 'N'}}},
      {"a week-number rollover, searching in between",
       {{"120000.00", "171226", 0, 'N'}, {"120006.00", "020507", 6, 'R'}, {"120012.00", "020507", 12, 'R'},
        {"120018.00", "020507", 18, 'B'}, {"120019.00", "020507", 19, 'N'}}},
      {"a date that lags after midnight",
       {{"235959.00", "171226", 0, 'N'}, {"000000.00", "171226", 1, 'R'}, {"000001.00", "171226", 2, 'R'},
        {"000002.00", "171226", 3, 'B'}, {"000003.00", "171226", 4, 'N'}, {"000004.00", "181226", 5, 'N'}}},
      {"a frozen receiver",
       {{"120000.00", "171226", 0, 'N'}, {"120000.00", "171226", 1, 'R'}, {"120000.00", "171226", 2, 'R'},
        {"120000.00", "171226", 3, 'R'}, {"120000.00", "171226", 4, 'R'}}},
      {"an older epoch now and then",
       {{"120000.00", "171226", 0, 'N'}, {"115954.00", "171226", 1, 'R'}, {"120002.00", "171226", 2, 'N'},
        {"115956.00", "171226", 3, 'R'}, {"120004.00", "171226", 4, 'N'}, {"115958.00", "171226", 5, 'R'}}},
      {"old epochs that do not keep time",
       {{"120000.00", "171226", 0, 'N'}, {"110000.00", "171226", 6, 'R'}, {"110001.00", "171226", 12, 'R'},
        {"110002.00", "171226", 18, 'R'}, {"110003.00", "171226", 24, 'R'}}},
      {"a cycle without a fix breaks the run",
       {{"120000.00", "171226", 0, 'N'}, {"000000.00", "010100", 1, 'R'}, {"000001.00", "010100", 2, 'R'},
        {"", "", 3, '-'}, {"000003.00", "010100", 4, 'R'}, {"000004.00", "010100", 5, 'R'},
        {"000005.00", "010100", 6, 'B'}}},
      {"epochs without a time",
       {{"120000.00", "171226", 0, 'N'}, {"", "", 1, 'R'}, {"", "", 2, 'R'}, {"", "", 3, 'R'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpochJudge judge;
    const auto start = EpochJudge::Clock::now();
    for (const Step& step : c.steps) {
      if (step.verdict == '-') {
        judge.noFix();
        continue;
      }
      const auto at = start + std::chrono::duration_cast<EpochJudge::Clock::duration>(
                                  std::chrono::duration<double>(step.at_s));
      const auto verdict = judge.fix({step.time, step.date}, at);
      const char got = verdict == EpochJudge::Verdict::newer ? 'N' : verdict == EpochJudge::Verdict::refused ? 'R' : 'B';
      EXPECT_EQ(got, step.verdict) << step.time << " " << step.date << " at " << step.at_s << " s";
    }
  }
}

TEST(ZRWReceiver, SearchRule) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t published;  // cycles published before the end
  };
  const Case cases[] = {
      {"no fix from the start: 31 cycles", "", 31},
      {"a fix, then 30 cycles without", "F", 31},
      {"a fix late in the search restarts the count", std::string(25, 'n') + "F", 56},
      {"a search interrupted by fixes", "nnnFnFFnnF", 40},
      {"a failed read ends at once", "FFR", 2},
      {"unparsable sentences are skipped", "FBBF", 32},
      {"a bad sentence, then none in time", "FBR", 1},
      {"only unparsable sentences within the limit", "FX", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver receiver(c.script);
    testing::internal::CaptureStdout();
    const LoopRun run = runCycles(receiver, "/dev/ttySTM1", 1000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.result, EXIT_FAILURE);
    EXPECT_EQ(run.published.size(), c.published);
    const bool read_failed = c.script.find_first_of("RX") != std::string::npos;
    EXPECT_EQ(out.find("30 sec time out") != std::string::npos, !read_failed) << out;
    std::string last_lines = "No data. Searching... retry: 31\n";
    if (c.script.find('R') != std::string::npos) last_lines = "ERROR: RMC message could not be obtained in time\n";
    if (c.script.find("BR") != std::string::npos) last_lines += "ERROR: Last RMC message could not be parsed: $GPRMC,1*00\n";
    if (c.script.find('X') != std::string::npos) last_lines = "ERROR: Last RMC message could not be parsed: $GPRMC,1*00\n";
    EXPECT_NE(out.find(last_lines), std::string::npos) << out;
    EXPECT_EQ(out.find("retry: 32"), std::string::npos);
  }
  // The first cycles without a fix carry the start values; later ones the last fix.
  ScriptedReceiver receiver("nFn");
  const LoopRun run = runCycles(receiver, "/dev/ttySTM1", 3);
  ASSERT_EQ(run.published.size(), 3u);
  EXPECT_EQ(run.published[0].status, -1);
  EXPECT_EQ(run.published[0].time, "none");
  EXPECT_EQ(run.published[0].latitude, 0.0f);
  EXPECT_EQ(run.published[1].status, 0);
  EXPECT_EQ(run.published[1].time, "01-01-24 00-00-00");
  EXPECT_EQ(run.published[2].status, -1);
  EXPECT_EQ(run.published[2].latitude, 1.5f);
  EXPECT_EQ(run.published[2].time, "01-01-24 00-00-00");
}

// Every cycle wakes late, as on a loaded machine: the loop still publishes each of the receiver's
// epochs once, none skipped.
TEST(ZRWReceiver, LateWakeUpsSkipNoEpoch) {
  korva::sim::BoardRoot board;
  korva::sim::NmeaReceiverSim sim;
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  Factory factory;
  auto receiver = factory.Create(Devices::ErinomeI);
  std::mutex lock;
  ZRWValues values;
  std::vector<std::string> times;
  ReceiverHooks hooks;
  hooks.stopping = [&] { return times.size() >= 14; };
  hooks.pause = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms + 150));
    return !hooks.stopping();
  };
  hooks.cycle_ms = [] { return 1000; };
  hooks.publish = [&](const ZRWValues& v) {
    if (v.status == 0) times.push_back(v.time);
  };
  hooks.info = [](const std::string&) {};
  testing::internal::CaptureStdout();
  const int result = runReceiver(*receiver, "/dev/ttySTM1", ReceiverTiming{0, 0, NMEA_GNSS::kSilenceMs}, lock,
                                 values, hooks);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0);
  ASSERT_EQ(times.size(), 14u);
  auto seconds = [](const std::string& t) {
    std::tm tm{};
    return strptime(t.c_str(), "%d-%m-%y %H-%M-%S", &tm) ? static_cast<long>(timegm(&tm)) : -1L;
  };
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(seconds(times[i]) - seconds(times[i - 1]), 1) << times[i];
}

namespace {

// The real receiver, whose next RMC read starts late once armed: the loop's thread was not run
// for a while (a busy machine) after it had taken the newest sentences.
class LateReceiver : public Base {
 public:
  explicit LateReceiver(Base& real) : real_(real) {}
  std::atomic<int> late_ms{0};
  bool Init(const KorvaIO::ConfigBase& c, KorvaIO::VoidResponse& r) override { return real_.Init(c, r); }
  bool Ping(KorvaIO::VoidResponse& r) override { return real_.Ping(r); }
  bool SetReadFormat(Formats::MessageFormat f, KorvaIO::VoidResponse& r) override { return real_.SetReadFormat(f, r); }
  bool SkipToNewest(KorvaIO::ValueResponse<int>& r) override { return real_.SkipToNewest(r); }
  bool IsFixed(KorvaIO::ValueResponse<bool>& r) override { return real_.IsFixed(r); }
  bool ReadGGA(KorvaIO::ValueResponse<Formats::GGAMessage>& r) override { return real_.ReadGGA(r); }
  bool ReadRMC(KorvaIO::ValueResponse<Formats::RMCMessage>& r) override {
    if (const int ms = late_ms.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return real_.ReadRMC(r);
  }

 private:
  Base& real_;
};

}  // namespace

// On a noisy line, a cycle that runs late between taking the newest sentences and reading them
// publishes the receiver's newest epoch, not the one it took before the epochs that queued up
// meanwhile.
TEST(ZRWReceiver, LateCycleTakesTheNewestEpoch) {
  korva::sim::BoardRoot board;
  korva::sim::NmeaReceiverOptions options;
  options.noise = {.bad_checksum = 0.05, .truncated = 0.05, .garbage = 0.05, .split = 0.05, .seed = 7};
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  Factory factory;
  auto real = factory.Create(Devices::ErinomeI);
  LateReceiver receiver(*real);
  std::mutex lock;
  ZRWValues values;
  std::vector<std::string> times;
  std::vector<int64_t> behind;  // the receiver's newest epoch minus the one published, in ms
  ReceiverHooks hooks;
  hooks.stopping = [&] { return times.size() >= 8; };
  hooks.pause = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return !hooks.stopping();
  };
  hooks.cycle_ms = [] { return 1000; };
  hooks.publish = [&](const ZRWValues& v) {
    const auto epochs = sim.epochs();
    std::tm tm{};
    const bool parsed = strptime(v.time.c_str(), "%d-%m-%y %H-%M-%S", &tm) != nullptr;
    times.push_back(v.time);
    behind.push_back(parsed && !epochs.empty() ? epochs.back().utc_ms - int64_t{timegm(&tm)} * 1000 : -1);
    if (times.size() == 3) receiver.late_ms = 5500;
  };
  hooks.info = [](const std::string&) {};
  testing::internal::CaptureStdout();
  const int result = runReceiver(receiver, "/dev/ttySTM1", ReceiverTiming{0, 0, NMEA_GNSS::kSilenceMs}, lock,
                                 values, hooks);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0) << out;
  ASSERT_EQ(times.size(), 8u);
  // The newest epoch's RMC may still be on its way; a busy machine may add a moment.
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(behind[i], 0) << times[i];
    EXPECT_LE(behind[i], 1000 + korva::sim::scaled(std::chrono::milliseconds(1000)).count()) << times[i];
  }
}
