// The GNSS probes as processes against the simulated receiver on a pty linked into the board root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "korva/sim/board_root.hpp"
#include "korva/sim/nmea_receiver.hpp"
#include "probe_tools.hpp"

using Probe = korva::probe::test::Run;
using korva::probe::test::exitedWith;
using korva::sim::NmeaProtocol;
using namespace std::chrono_literals;

namespace {

std::string withChecksum(const std::string& body) { return body + korva::sim::nmeaChecksum(body); }

struct Bench : korva::probe::test::SerialBoard<korva::sim::NmeaReceiverSim> {
  int holder = -1;
  explicit Bench(korva::sim::NmeaReceiverOptions o) : SerialBoard("/dev/ttySTM1", std::move(o)) {}
  ~Bench() {
    if (holder >= 0) close(holder);
  }
  // Keeps the line attached after the tool ends, so the receiver still takes its last command.
  void hold() {
    holder = open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
  }
  // Switches the receiver's periodic sentences off, talking at its own rate; only replies remain.
  void quiet() {
    hold();
    termios tty{};
    ASSERT_EQ(tcgetattr(holder, &tty), 0);
    cfmakeraw(&tty);
    const speed_t speed = sim.baud() == 38400 ? B38400 : B4800;
    cfsetispeed(&tty, speed);
    cfsetospeed(&tty, speed);
    ASSERT_EQ(tcsetattr(holder, TCSANOW, &tty), 0);
    for (const char* type : {"0", "1", "2", "4"}) {
      const std::string line = withChecksum(std::string("$PSRF103,") + type + ",0,0,1") + "\r\n";
      ASSERT_EQ(write(holder, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    ASSERT_TRUE(sim.waitForCommand("$PSRF103,4,0,0,1", 2000));
    sim.clearCommands();
  }
};

korva::sim::NmeaReceiverOptions receiver(NmeaProtocol protocol, unsigned baud = 0) {
  korva::sim::NmeaReceiverOptions o;
  o.protocol = protocol;
  o.baud = baud;
  o.start_lat = -33.5;  // south and west: the hemisphere letters show
  o.start_lon = -70.25;
  o.start_alt = 15.0;
  return o;
}

std::vector<std::string> tool(const std::string& name, std::vector<std::string> args = {}) {
  args.insert(args.begin(), std::string(KORVA_BIN_DIR) + "/" + name);
  return args;
}

bool hasCommand(const std::vector<std::string>& commands, const std::string& command) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

}  // namespace

// One pass of the all-sentence reader with a fix: four headed blocks in order, numbers as numbers.
TEST(GnssProbe, ReadAllPrintsFourBlocksWithAFix) {
  Bench b(receiver(NmeaProtocol::SiRF));
  Probe run(tool("probe_gnss_erinome_read_all"));
  const bool done = run.readUntil([&] { return run.out().find("Geoid Height:") != std::string::npos; }, 20s);
  run.signal(SIGTERM);
  run.wait(5s);
  const std::string& out = run.out();
  ASSERT_TRUE(done) << out << run.err();

  const std::string time = "[0-9]{2}-[0-9]{2}-[0-9]{2}";
  const std::regex blocks(
      "^Reading all available formats from GPS Sensor @ /dev/ttySTM1\n"
      "\n\n---GSA---\n"
      "Raw Message:\t'\\$GPGSA,[^\n]*\n"
      "Message ID:\t\\$G\\*GSA\n"
      "FixType:\t3D\n"
      "PRN Numbers:\t\\[4, 5, 9, 12, 24, 25, 29, 31, \\]\n"
      "Mode:\t\tAutomatic\n"
      "HDOP:\t\t0.9\nVDOP:\t\t1.5\nPDOP:\t\t1.8\n"
      "\n\n---RMC---\n"
      "Raw Message:\t\\$GPRMC,[^\n]*\n"
      "Message ID:\t\\$G\\*RMC\n"
      "UTC Fix Time:\t" + time + " " + time + "\n"
      "Longitude:\tW -70\\.25\n"
      "Latitude:\tS -33\\.5\n"
      "Status:\t\tActive\n"
      "Speed SOG:\t0\nAngle:\t\t0\nMagVariation:\t0\n"
      "\n\n---GLL---\n"
      "Raw Message:\t'\\$GPGLL,[^\n]*\n"
      "Message ID:\t\\$G\\*GLL\n"
      "UTC Fix Time:\t" + time + "\n"
      "Longitude:\tW 7015\n"
      "Latitude:\tS 3330\n"
      "Status:\t\tDataValid\n"
      "Mode:\t\tAutonomous\n"
      "\n\n---GGA---\n"
      "Raw Message:\t'\\$GPGGA,[^\n]*\n"
      "Message ID:\t\\$G\\*GGA\n"
      "UTC Fix Time:\t" + time + "\n"
      "Nr. of Sats:\t8\n"
      "GPS Quality:\t1\n"
      "Age of Diff:\t0\n"
      "HDOP:\t\t0.9\n"
      "Reference ID:\t0\n"
      "Longitude:\tW -70\\.25\n"
      "Latitude:\tS -33\\.5\n"
      "Ortho Height:\t15m\n"
      "Geoid Height:\t18.5m\n");
  EXPECT_TRUE(std::regex_search(out, blocks)) << out;
}

// Without sky view every pass prints the receiver's no-fix message instead of blocks.
TEST(GnssProbe, ReadersReportAMissingFix) {
  struct Case {
    NmeaProtocol protocol;
    std::string tool;
    std::string message;
  };
  const Case cases[] = {
      {NmeaProtocol::SiRF, "probe_gnss_erinome_read_gga",
       "No new / valid data. Try improving expsoure to satellites..\n"},
      {NmeaProtocol::MTK, "probe_nmea_read_gsa_rmc_gll",
       "No satellites in sight. Try going outside. Fixing takes up to 45s.\n"},
  };
  for (const auto& c : cases) {
    Bench b(receiver(c.protocol));
    b.sim.setSkyVisible(false);
    Probe run(tool(c.tool));
    const bool shown = run.readUntil([&] { return run.out().find(c.message) != std::string::npos; }, 15s);
    run.signal(SIGTERM);
    run.wait(5s);
    EXPECT_TRUE(shown) << c.tool << "\n" << run.out() << run.err();
    EXPECT_EQ(run.out().find("Raw Message"), std::string::npos) << c.tool << "\n" << run.out();
  }
}

// The search opens at 4800, switches to each candidate and stops at the first that answers. The
// receiver starts quiet: with its factory output, sentences queued during Init can use up the
// search's five-line wait before the version reply arrives.
TEST(GnssProbe, FindBaudStopsAtTheReceiversRate) {
  Bench b(receiver(NmeaProtocol::SiRF, 38400));
  b.quiet();
  Probe run(tool("probe_gnss_erinome_find_baud"));
  const int status = run.wait(60s);
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << run.out() << run.err();
  EXPECT_EQ(run.out(),
            "Testing different baud rates for Erinome-I @ /dev/ttySTM1. This could take some time\n"
            "Testing baud rate 4800\nNo success at baud rate 4800\n"
            "Testing baud rate 9600\nNo success at baud rate 9600\n"
            "Testing baud rate 19200\nNo success at baud rate 19200\n"
            "Testing baud rate 38400\nSuccess at baud rate 38400\n"
            "Getting software version was successful: 38400\n");
  EXPECT_EQ(b.sim.baud(), 38400u);
}

// The format name becomes the receiver's output command; the echo runs for five seconds.
TEST(GnssProbe, MtkSetFormatSendsTheOutputCommand) {
  struct Case {
    std::string name;
    std::string command;  // sentence switches GLL, RMC, VTG, GGA, GSA, GSV
  };
  const Case cases[] = {
      {"GGA", withChecksum("$PMTK314,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")},
      {"GLL", withChecksum("$PMTK314,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")},
  };
  for (const auto& c : cases) {
    Bench b(receiver(NmeaProtocol::MTK));
    Probe run(tool("probe_gnss_mtk_set_format", {c.name}));
    const int status = run.wait(15s);
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << run.out() << run.err();
    EXPECT_EQ(run.out().rfind("Let's set the read format to " + c.name + ". Device @ /dev/ttySTM1\n"
                              "Start echoing /dev/ttySTM1\n", 0), 0u) << run.out();
    const auto commands = b.sim.commands();
    EXPECT_TRUE(hasCommand(commands, c.command)) << c.name << ": " << ::testing::PrintToString(commands);
    EXPECT_NE(run.out().find("\n$GP"), std::string::npos) << "no echo\n" << run.out();
  }
}

// The restart word is checked exactly, after Init and Ping; only a known word sends a command.
TEST(GnssProbe, RestartTakesOnlyTheThreeWords) {
  struct Case {
    std::string word;
    int status;
    std::string last;  // the tool's last line
    std::string command;
  };
  const Case cases[] = {
      {"warm", 0, "Successfully performed restart.\n", "$PSRF101,0,0,0,0,0,0,12,2*16"},
      {"Hot", 1, "Mode not recognized. Pass one of the following three options as an argument: cold / warm / hot\n", ""},
  };
  for (const auto& c : cases) {
    Bench b(receiver(NmeaProtocol::SiRF));
    b.hold();
    Probe run(tool("probe_gnss_erinome_restart", {c.word}));
    const int status = run.wait(15s);
    EXPECT_TRUE(exitedWith(status, c.status)) << c.word << " " << status << "\n" << run.out() << run.err();
    EXPECT_EQ(run.out(), "Initializing GNSS Sensor @ /dev/ttySTM1\n" + c.last);
    EXPECT_TRUE(b.sim.waitForCommand("$PSRF125*21", 2000)) << c.word;  // the ping
    if (!c.command.empty()) {
      EXPECT_TRUE(b.sim.waitForCommand(c.command, 2000)) << c.word;
    }
    const auto commands = b.sim.commands();
    const bool restarted = std::any_of(commands.begin(), commands.end(),
                                       [](const std::string& s) { return s.rfind("$PSRF101", 0) == 0; });
    EXPECT_EQ(restarted, !c.command.empty()) << c.word << ": " << ::testing::PrintToString(commands);
  }
}
