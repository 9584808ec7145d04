// The engine's line reader, waits, commands and sentence building, on a real pseudo-terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "korva/sim/pty_port.hpp"
#include "korva/sim/wait.hpp"
#include "nmea_test_support.hpp"

namespace {

// Text written to the master side of a pseudo-terminal reaches the engine through the slave
// descriptor, so the tests see its real reads, limits and pauses. The fixture opens that
// descriptor and hands it to the engine; arrived() lets a test wait for bytes without consuming
// them. The pattern test calls the matcher directly, and the build test uses engines without a
// descriptor, one to write a sentence and another to parse it back.
struct EngineOnPty {
  korva::sim::PtyPort pty;
  std::unique_ptr<TestEngine> engine;
  int fd = -1;
  EngineOnPty()
  {
    fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    engine = std::make_unique<TestEngine>(fd);
  }
  // Until n bytes written to the master wait on the engine's side, whether or not it reads.
  bool arrived(int n)
  {
    const auto end = std::chrono::steady_clock::now() + korva::sim::scaled(std::chrono::seconds(2));
    int waiting = 0;
    // FIONREAD only reports the queued byte count, so the engine still finds every byte
    // afterwards; a failing call is retried until the deadline.
    while ((::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < n) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waiting >= n;
  }
};

}  // namespace

TEST(NmeaEngine, PatternMatch)
{
  EXPECT_TRUE(strStartsWith("$GNGGA,123519,4807.038", "$G*GGA"));
  EXPECT_FALSE(strStartsWith("$GPGSA,A,3", "$G*GGA"));
  // The text ends before the pattern does, which is a mismatch; text left over after the pattern
  // is fine, as the CR LF in the next line shows.
  EXPECT_FALSE(strStartsWith("$G", "$G*GGA"));
  EXPECT_TRUE(strStartsWith("$PMTK001,185,3*3C\r\n", "$PMTK001,185,3*3C"));
  EXPECT_TRUE(strStartsWith("anything", "*"));
  EXPECT_FALSE(strStartsWith(nullptr, "$"));
}

TEST(NmeaEngine, LinesAreCutAt119Characters)
{
  EngineOnPty t;
  t.pty.write(std::string(200, 'x') + "\n");
  ASSERT_TRUE(t.arrived(201));
  // Zero means no byte is left, so the loop drains the port.
  while (t.engine->readOneChar() != 0) {
  }
  ASSERT_TRUE(t.engine->newNMEAreceived());
  std::string line = t.engine->lastNMEA();
  // The other 81 characters are dropped and do not form a second line; fetching the line also
  // clears the received flag, as the next check shows.
  EXPECT_EQ(line, std::string(119, 'x'));
  EXPECT_FALSE(t.engine->newNMEAreceived());
}

TEST(NmeaEngine, WaitCountsLinesAndPausesStopReading)
{
  EngineOnPty t;
  const std::string stream = nmea("GPGGA,1,,,,,0,00,,,,,,,") + nmea("GPGSA,A,1,,,,,,,,,,,,,,,") +
                             nmea("GPRMC,1,V,,,,,,,010100,,,N");
  t.pty.write(stream);
  EXPECT_TRUE(t.engine->waitForSentence("$G*RMC", 5, false));
  EXPECT_EQ(t.engine->available(), 0);  // stopped right after the third line

  t.pty.write(stream + stream);
  // The limit of five lines ends this wait with one line of the two streams unread, the RMC that
  // the next wait finds.
  EXPECT_FALSE(t.engine->waitForSentence("$G*VTG", 5, false));
  EXPECT_TRUE(t.engine->waitForSentence("$G*RMC", 5, false));  // the sixth line

  t.engine->pause(true);
  t.pty.write(stream);
  ASSERT_TRUE(t.arrived(static_cast<int>(stream.size())));
  EXPECT_EQ(t.engine->available(), 0);
  EXPECT_EQ(t.engine->readOneChar(), 0);
  const auto start = std::chrono::steady_clock::now();
  // A paused engine reads no lines, so the limit of 1000 lines cannot end this wait.
  EXPECT_FALSE(t.engine->waitForSentence("$G*RMC", 1000, false));  // bounded by the silence limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(NMEA_GNSS::kSilenceMs / 1000 + 2));
  t.engine->pause(false);
  // The stream written during the pause was kept in the port and is read now.
  EXPECT_TRUE(t.engine->waitForSentence("$G*RMC", 5, false));
}

TEST(NmeaEngine, TimedWait)
{
  EngineOnPty t;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.engine->waitForSentenceWithTimeout("$G*GGA", 100, false, 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  t.pty.write(nmea("GPGGA,1,,,,,0,00,,,,,,,"));
  EXPECT_TRUE(t.engine->waitForSentenceWithTimeout("$G*GGA", 100, false, 2000));
}

TEST(NmeaEngine, CommandsEndWithOneNewline)
{
  EngineOnPty t;
  t.engine->sendCommand("$PMTK605*31");
  const std::string expected = "$PMTK605*31\n";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + korva::sim::scaled(std::chrono::seconds(2));
  // The master may hand the command over in pieces, so they are collected up to the expected
  // length.
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < end) {
    const auto bytes = t.pty.readAvailable();
    got.append(bytes.begin(), bytes.end());
    if (bytes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No output processing set on this line: exactly the text and a single LF.
  EXPECT_EQ(got, expected);
}

TEST(NmeaEngine, BuildAndChecksum)
{
  TestEngine e;
  char s[NMEA_GNSS::kBuildSize] = "$PMTK605";
  e.addChecksum(s);
  EXPECT_STREQ(s, "$PMTK605*31");

  e.utcHour = 12;
  e.utcMinute = 35;
  e.utcSecond = 19;
  // Degrees and minutes share one number: 4807.038 is 48 degrees and 7.038 minutes, or 48 + 7.038
  // / 60 = 48.1173 degrees.
  e.latitudeNmea = 4807.038f;
  e.latHemisphere = 'N';
  e.longitudeNmea = 1131.0f;
  e.lonHemisphere = 'E';
  char out[NMEA_GNSS::kBuildSize];
  ASSERT_NE(e.build(out, "GP", "GGA"), nullptr);
  std::string gga(out);
  EXPECT_EQ(gga.rfind("$GPGGA,123519.00,4807.0380,N,01131.0000,E,", 0), 0u) << gga;
  ASSERT_GE(gga.size(), 5u);
  // A sentence ends in a star, two checksum digits, CR and LF, which puts the star fifth from the
  // end.
  EXPECT_EQ(gga.substr(gga.size() - 5, 1), "*");
  EXPECT_EQ(gga.substr(gga.size() - 2), "\r\n");
  // What the engine builds, it accepts.
  std::vector<char> copy(gga.begin(), gga.end());
  copy.push_back('\0');
  TestEngine reader;
  EXPECT_TRUE(reader.parseNMEA(copy.data()));
  EXPECT_NEAR(reader.latitudeDeg, 48.1173, 1e-4);

  EXPECT_EQ(e.build(out, "GP", "GSA"), nullptr);
  // Huge values do not overrun the buffer: the sentence is refused instead.
  e.altitude = 3e38f;
  e.hdop = 3e38f;
  EXPECT_EQ(e.build(out, "GP", "GGA"), nullptr);
  // The last argument set to true leaves off the CR LF.
  EXPECT_NE(e.build(out, "II", "TXT", 'R', true), nullptr);
  EXPECT_EQ(std::string(out).find("\r\n"), std::string::npos);
}
