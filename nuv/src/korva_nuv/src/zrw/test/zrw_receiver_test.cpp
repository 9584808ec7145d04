// The receiver loop: values of real sentences through the real receiver on a pseudo-terminal,
// and the search rule over a scripted receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/pty_port.hpp>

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

// A receiver that answers each sentence selection (its last command ends "$PSRF103,4,") with the
// next pair of scripted sentences.
class ScriptedPort {
 public:
  explicit ScriptedPort(std::vector<std::string> replies) : replies_(replies.begin(), replies.end()) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPort() {
    running_ = false;
    thread_.join();
  }
  korva::sim::PtyPort& port() { return port_; }

 private:
  void run() {
    std::string input;
    while (running_) {
      if (!port_.waitReadable(10)) continue;
      for (unsigned char c : port_.readAvailable()) input.push_back(static_cast<char>(c));
      std::size_t nl;
      while ((nl = input.find('\n')) != std::string::npos) {
        const std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (line.rfind("$PSRF103,4,", 0) == 0 && !replies_.empty()) {
          port_.write(replies_.front());
          replies_.pop_front();
        }
      }
    }
  }

  korva::sim::PtyPort port_;
  std::deque<std::string> replies_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Runs the loop until `cycles` publications; returns the published values and the result.
struct LoopRun {
  std::vector<ZRWValues> published;
  int result = -1;
};

LoopRun runCycles(Base& receiver, const std::string& path, int cycles) {
  LoopRun run;
  std::mutex lock;
  ZRWValues values;
  ReceiverHooks hooks;
  hooks.stopping = [&] { return static_cast<int>(run.published.size()) >= cycles; };
  hooks.pause = [&](int) { return !hooks.stopping(); };
  hooks.cycle_ms = [] { return 0; };
  hooks.publish = [&](const ZRWValues& v) { run.published.push_back(v); };
  hooks.info = [](const std::string&) {};
  run.result = runReceiver(receiver, path, ReceiverTiming{0, 0}, lock, values, hooks);
  return run;
}

struct MappingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> cycles;  // RMC body, GGA body
  ZRWValues expected;
};

}  // namespace

TEST(ZRWReceiver, ValuesFromSentences) {
  const std::string rmc_fix = "GPRMC,140509.00,A,6010.1914,N,02456.3027,E,3.9,254.5,070324,,,A";
  const std::string gga_fix = "GPGGA,140509.00,6010.1914,N,02456.3027,E,1,08,0.9,120.5,M,47.25,M,,";
  const std::string rmc_void = "GPRMC,140510.00,V,,,,,,,070324,,,N";
  const std::string gga_void = "GPGGA,140510.00,,,,,0,00,99.99,,,,,,";
  auto values = [](float lat, float lon, float ortho, float geoid, float alt, const char* time, int sats, int status,
                   int quality, int speed, float angle) {
    ZRWValues v;
    v.latitude = lat, v.longitude = lon, v.ortho_height = ortho, v.geoid_height = geoid, v.altitude = alt;
    v.time = time, v.satellites = sats, v.status = status, v.quality = quality, v.speed = speed, v.angle = angle;
    return v;
  };
  const MappingCase cases[] = {
      {"north east, heights added, speed truncated",
       {{rmc_fix, gga_fix}},
       values(60.169857f, 24.938378f, 120.5f, 47.25f, 167.75f, "07-03-24 14-05-09", 8, 0, 1, 3, 254.5f)},
      {"south west",
       {{"GPRMC,235959.00,A,3352.1280,S,07040.1580,W,0.4,12.0,311299,,,A",
         "GPGGA,235959.00,3352.1280,S,07040.1580,W,2,12,0.8,-5.5,M,10.0,M,,"}},
       values(-33.8688f, -70.6693f, -5.5f, 10.0f, 4.5f, "31-12-99 23-59-59", 12, 0, 2, 0, 12.0f)},
      {"searching before the first fix", {{rmc_void, gga_void}}, values(0, 0, 0, 0, 0, "none", 0, -1, 0, 0, 0)},
      {"searching after a fix keeps its values",
       {{rmc_fix, gga_fix}, {rmc_void, gga_void}},
       values(60.169857f, 24.938378f, 120.5f, 47.25f, 167.75f, "07-03-24 14-05-09", 8, -1, 1, 3, 254.5f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies;
    for (const auto& pair : c.cycles) replies.push_back(nmea(pair.first) + nmea(pair.second));
    korva::sim::BoardRoot board;
    ScriptedPort port(replies);
    port.port().linkInto(board.dir(), "/dev/ttySTM1");
    Factory factory;
    auto receiver = factory.Create(Devices::ErinomeI);
    ASSERT_NE(dynamic_cast<ErinomeI*>(receiver.get()), nullptr);
    const LoopRun run = runCycles(*receiver, "/dev/ttySTM1", static_cast<int>(c.cycles.size()));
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
    EXPECT_FLOAT_EQ(v.angle, e.angle);
  }
}

namespace {

// A receiver whose cycles follow a script: 'F' fix, 'n' no fix, 'R' the RMC read fails.
class ScriptedReceiver : public Base {
 public:
  explicit ScriptedReceiver(std::string script) : script_(std::move(script)) {}
  bool Init(const KorvaIO::ConfigBase&, KorvaIO::VoidResponse& r) override { return r.success = true; }
  bool Ping(KorvaIO::VoidResponse& r) override { return r.success = true; }
  bool SetReadFormat(Formats::MessageFormat, KorvaIO::VoidResponse& r) override { return r.success = true; }
  bool ReadRMC(KorvaIO::ValueResponse<Formats::RMCMessage>& r) override {
    step_ = cycle_ < script_.size() ? script_[cycle_] : 'n';
    ++cycle_;
    r.value.utcTime.tm_mday = 1;
    r.value.utcTime.tm_year = 24;
    r.message = step_ == 'R' ? "ERROR: RMC message could not be obtained in time" : "";
    return r.success = step_ != 'R';
  }
  bool ReadGGA(KorvaIO::ValueResponse<Formats::GGAMessage>& r) override {
    r.value.latitude = 1.5f;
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
};

}  // namespace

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver receiver(c.script);
    testing::internal::CaptureStdout();
    const LoopRun run = runCycles(receiver, "/dev/ttySTM1", 1000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.result, EXIT_FAILURE);
    EXPECT_EQ(run.published.size(), c.published);
    const bool read_failed = c.script.find('R') != std::string::npos;
    EXPECT_EQ(out.find("30 sec time out") != std::string::npos, !read_failed) << out;
    const char* last_line = read_failed ? "ERROR: RMC message could not be obtained in time"
                                        : "No data. Searching... retry: 31\n";
    EXPECT_NE(out.find(last_line), std::string::npos) << out;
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
