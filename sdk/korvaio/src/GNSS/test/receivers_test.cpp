// Both receivers end to end against the simulated receiver on a pseudo-terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GNSS/GNSS.hpp"
#include "korva/hostio_fake.hpp"
#include "korva/sim/board_root.hpp"
#include "korva/sim/pty_port.hpp"
#include "korva/sim/nmea_receiver.hpp"
#include "korva/sim/wait.hpp"

using namespace KorvaIO;
using namespace KorvaIO::GNSS;
using korva::sim::NmeaProtocol;
using ::testing::HasSubstr;

namespace {

// Each bench links a simulated receiver's pseudo-terminal into a temporary board root as
// /dev/ttySTM1 and starts it, so the drivers open, configure and read it like the real port. Tests
// make a receiver through the factory, call Init() and then compare both ends: the commands the
// simulator recorded and the values the driver returned. The simulator works on its own thread, so
// checks on its state often wait with a deadline. The last test swaps it for a fake device that
// answers one call late, to tell a delayed reader from a silent receiver.
struct Bench {
  korva::sim::BoardRoot root;
  korva::sim::NmeaReceiverSim sim;
  explicit Bench(korva::sim::NmeaReceiverOptions o) : sim(o)
  {
    // The link has to exist before Init(), which opens the port by this path.
    sim.port().linkInto(root.dir(), "/dev/ttySTM1");
    sim.start();
  }
};

korva::sim::NmeaReceiverOptions options(NmeaProtocol p)
{
  korva::sim::NmeaReceiverOptions o;
  o.protocol = p;
  // Negative start values make the sign and the hemisphere letters S and W visible in the reads.
  o.start_lat = -33.8688;  // south and west of the line
  o.start_lon = -70.6693;
  // The leg moves the receiver at 12 knots on course 90, the values ReadRMC() is checked against.
  o.legs = {{3600, 12.0, 90.0, 0.0}};
  return o;
}

std::unique_ptr<GNSS::Base> make(Devices id)
{
  // The factory is gone when this returns; the caller owns the receiver and casts it down for
  // calls the base class lacks.
  GNSS::Factory f;
  return f.Create(id);
}

int count(const std::vector<std::string>& lines, const std::string& prefix)
{
  // rfind() with position 0 can match only at the start of the line, which makes it a prefix test.
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace

TEST(ErinomeI, InitSelectsFormatsAndReadsFix)
{
  Bench b(options(NmeaProtocol::SiRF));
  auto gnss = make(Devices::ErinomeI);
  ASSERT_NE(dynamic_cast<ErinomeI*>(gnss.get()), nullptr);
  Config cfg = ErinomeI::DefaultConfig();
  cfg.waitLimit = 30;
  VoidResponse r;
  ASSERT_TRUE(gnss->Init(cfg, r)) << r.message;

  auto cmds = b.sim.commands();
  ASSERT_EQ(count(cmds, "$PSRF103,"), 11);
  // The fields are message 0 (GGA), set the rate, one second, checksum on; the last two digits are
  // the checksum of the command itself.
  EXPECT_EQ(cmds[0], "$PSRF103,0,0,1,1*25");
  EXPECT_EQ(cmds[3], "$PSRF103,3,0,0,1*27");
  // GGA and RMC, the two default formats, are switched on again by the last two commands.
  EXPECT_EQ(cmds[9], "$PSRF103,0,0,1,1*25");
  EXPECT_EQ(cmds[10].rfind("$PSRF103,4,0,1,1*", 0), 0u);
  auto periods = b.sim.outputPeriods();
  // Periods are in milliseconds and 0 means the sentence is off, so the rate of 1 second in the
  // command shows up as 1000.
  EXPECT_EQ(periods["GGA"], 1000);
  EXPECT_EQ(periods["RMC"], 1000);
  EXPECT_EQ(periods["GSA"], 0);
  EXPECT_EQ(periods["GLL"], 0);

  ValueResponse<Formats::GGAMessage> gga;
  ASSERT_TRUE(gnss->ReadGGA(gga)) << gga.message;
  EXPECT_EQ(gga.value.fixQuality, 1);
  EXPECT_EQ(gga.value.satellites, 8);
  // The receiver keeps moving during the test, mostly in longitude, so the position is compared
  // with a tolerance.
  EXPECT_NEAR(gga.value.latitude, -33.8688, 0.01);
  EXPECT_EQ(gga.value.latitudeDirection, 'S');
  EXPECT_LT(gga.value.longitude, -70.6);
  EXPECT_EQ(gga.value.orthometricHeightUnit, "m");
  ValueResponse<bool> fixed;
  ASSERT_TRUE(gnss->IsFixed(fixed));
  EXPECT_TRUE(fixed.value);

  ValueResponse<Formats::RMCMessage> rmc;
  ASSERT_TRUE(gnss->ReadRMC(rmc)) << rmc.message;
  EXPECT_EQ(rmc.value.status, "Active");
  EXPECT_NEAR(rmc.value.speedOverGround, 12.0, 0.01);
  EXPECT_NEAR(rmc.value.course, 90.0, 0.1);
  EXPECT_GE(rmc.value.utcTime.tm_year, 24);

  ValueResponse<Formats::GSAMessage> gsa;
  // GSA is not among the default formats, so the read is refused with a hint and does not wait for
  // a sentence that is switched off.
  EXPECT_FALSE(gnss->ReadGSA(gsa));
  EXPECT_EQ(gsa.message, "ERROR: Format GSA currently not enabled. Use SetReadFormat() to enable GSA reads.");

  // Formats can be changed after Init(), and the read refused above then succeeds.
  ASSERT_TRUE(gnss->SetReadFormat(Formats::ALL, r));
  ASSERT_TRUE(gnss->ReadGSA(gsa)) << gsa.message;
  EXPECT_EQ(gsa.value.fixType, "3D");
  EXPECT_EQ(gsa.value.selectionMode, "Automatic");
  // Only the eight satellites in use are returned, without the zeros that fill the engine's twelve
  // places.
  EXPECT_EQ(gsa.value.prnNumbers, (std::vector<uint8_t>{4, 5, 9, 12, 24, 25, 29, 31}));
  ValueResponse<Formats::GLLMessage> gll;
  ASSERT_TRUE(gnss->ReadGLL(gll)) << gll.message;
  // ReadGLL() passes on the raw form, here about 3352.13 for 33.8688 degrees, while ReadGGA() gave
  // signed degrees.
  EXPECT_GT(gll.value.latitude, 3300.0f);  // ddmm.mmmm, unsigned
  EXPECT_EQ(gll.value.latitudeDirection, 'S');
  EXPECT_EQ(gll.value.status, "DataValid");
  EXPECT_EQ(gll.value.mode, "Autonomous");

  ValueResponse<std::string> latest;
  ASSERT_TRUE(gnss->GetLatestSentence(latest));
  EXPECT_EQ(latest.value.rfind("$GP", 0), 0u);
}

TEST(ErinomeI, BaudChangeAtInitAndLater)
{
  Bench b(options(NmeaProtocol::SiRF));
  auto gnss = make(Devices::ErinomeI);
  auto* erinome = dynamic_cast<ErinomeI*>(gnss.get());
  Config cfg = ErinomeI::DefaultConfig();
  cfg.settings.targetBaudRate = 9600;
  cfg.waitLimit = 30;
  VoidResponse r;
  ASSERT_TRUE(gnss->Init(cfg, r)) << r.message;
  // The rate command has to go out first and at the old rate, as the receiver understands nothing
  // else before it has switched.
  EXPECT_EQ(b.sim.commands().at(0), "$PSRF100,1,9600,8,1,0*0D");
  EXPECT_EQ(b.sim.baud(), 9600u);
  // Both ends must have moved: the simulator's own rate and the rate set on the driver's side of
  // the port.
  EXPECT_EQ(b.sim.port().clientBaud(), 9600u);
  EXPECT_EQ(count(b.sim.commands(), "$PSRF103,"), 11);  // understood at the new rate

  // The argument is a termios speed constant and not the plain number, which is why 12345 is
  // refused below.
  ASSERT_TRUE(erinome->ChangeBaudRate(B115200, r)) << r.message;
  EXPECT_EQ(b.sim.baud(), 115200u);
  ValueResponse<Formats::RMCMessage> rmc;
  EXPECT_TRUE(gnss->ReadRMC(rmc)) << rmc.message;

  EXPECT_FALSE(erinome->ChangeBaudRate(12345, r));
  EXPECT_EQ(r.message, "ERROR: Invalid baud rate. Support baud rates are: 4800, 9600, 19200, 38400, 57600, "
                       "115200, 230400, 460800, 921600");
}

TEST(ErinomeI, WrongRateOnlySeesNoise)
{
  auto o = options(NmeaProtocol::SiRF);
  o.baud = 38400;  // the receiver was left at another rate
  Bench b(o);
  auto gnss = make(Devices::ErinomeI);
  Config cfg = ErinomeI::DefaultConfig();
  cfg.waitLimit = 5;
  VoidResponse r;
  // Init() only writes its commands and does not wait for an answer, so it succeeds even though
  // the receiver understands none of them.
  ASSERT_TRUE(gnss->Init(cfg, r)) << r.message;
  EXPECT_EQ(count(b.sim.commands(), "$PSRF"), 0);
  ValueResponse<Formats::GGAMessage> gga;
  EXPECT_FALSE(gnss->ReadGGA(gga));
  // Noise holds no GGA, so the read gives up at its limit and reports a timeout, not a parse
  // error.
  EXPECT_EQ(gga.message, "ERROR: GGA message could not be obtained in time");
  ValueResponse<std::string> version;
  EXPECT_FALSE(dynamic_cast<ErinomeI&>(*gnss).GetSoftwareVersion(version));
  EXPECT_EQ(version.message, "ERROR: Software version could not be obtained in time");
}

TEST(ErinomeI, UnsupportedRatesFailInit)
{
  Bench b(options(NmeaProtocol::SiRF));
  auto gnss = make(Devices::ErinomeI);
  Config cfg = ErinomeI::DefaultConfig();
  cfg.updateRateHz = 2;
  VoidResponse r;
  EXPECT_FALSE(gnss->Init(cfg, r));
  EXPECT_EQ(r.message, "ERROR: Frequency is not supported");
  ValueResponse<bool> fixed;
  // A failed Init() leaves the object not initialised, and later calls say so.
  EXPECT_FALSE(gnss->IsFixed(fixed));
  EXPECT_THAT(fixed.message, HasSubstr("not initialised"));

  cfg = ErinomeI::DefaultConfig();
  cfg.settings.baudRate = 12345;
  // The same object can be given another configuration after a failure; this time the current rate
  // is the invalid part.
  EXPECT_FALSE(gnss->Init(cfg, r));
  EXPECT_THAT(r.message, HasSubstr("ERROR: Invalid baud rate."));
}

TEST(ErinomeI, VersionRestartsStandbyAndFactoryReset)
{
  auto o = options(NmeaProtocol::SiRF);
  // After a cold start the simulator goes 1.5 seconds without a fix, long enough for a GGA sent
  // each second to show it.
  o.cold_fix_s = 1.5;
  Bench b(o);
  auto gnss = make(Devices::ErinomeI);
  auto* erinome = dynamic_cast<ErinomeI*>(gnss.get());
  Config cfg = ErinomeI::DefaultConfig();
  cfg.waitLimit = 30;
  VoidResponse r;
  ASSERT_TRUE(gnss->Init(cfg, r)) << r.message;

  ValueResponse<std::string> version;
  ASSERT_TRUE(erinome->GetSoftwareVersion(version)) << version.message;
  EXPECT_EQ(version.value, "ERINOME-SIM 4.1.2, BUILD 2024-05-01");
  ASSERT_TRUE(gnss->Ping(r));
  EXPECT_TRUE(b.sim.waitForCommand("$PSRF125*21", 2000));

  ASSERT_TRUE(erinome->ColdStart(r));
  // The restart has to reach the simulator before the next read, or several sentences with the old
  // fix could still follow. The last field selects the kind of restart: 4 is cold here, and 1 is
  // hot further down.
  ASSERT_TRUE(b.sim.waitForCommand("$PSRF101,0,0,0,0,0,0,12,4*10", 2000));
  // The port is read only while a read waits, so one GGA sent before the restart may still be
  // waiting in it; the first one sent after it has no fix.
  ValueResponse<Formats::GGAMessage> gga;
  ASSERT_TRUE(gnss->ReadGGA(gga)) << gga.message;
  if (gga.value.fixQuality != 0) {
    ASSERT_TRUE(gnss->ReadGGA(gga)) << gga.message;
  }
  EXPECT_EQ(gga.value.fixQuality, 0);
  ValueResponse<bool> fixed;
  // The answer comes from the state the last read left in the engine, which is why each check of
  // it follows a ReadGGA().
  gnss->IsFixed(fixed);
  EXPECT_FALSE(fixed.value);
  // With one GGA per second and the fix back after 1.5 seconds, four more reads leave room to
  // spare.
  for (int i = 0; i < 4 && !fixed.value; ++i) {
    ASSERT_TRUE(gnss->ReadGGA(gga)) << gga.message;
    gnss->IsFixed(fixed);
  }
  EXPECT_TRUE(fixed.value) << "fix back after the cold start";
  ASSERT_TRUE(erinome->WarmStart(r));
  ASSERT_TRUE(erinome->HotStart(r));
  EXPECT_TRUE(b.sim.waitForCommand("$PSRF101,0,0,0,0,0,0,12,1*15", 2000));

  // The simulator acts on a command on its own thread, a moment after the write returns.
  auto standby_becomes = [&](bool want) {
    return korva::sim::waitUntil([&] { return b.sim.inStandby() == want; }, std::chrono::seconds(2));
  };
  ValueResponse<bool> v;
  // The return value tells whether the call worked and v.value whether it changed the state, so a
  // second StandBy() returns true with the value false.
  ASSERT_TRUE(gnss->StandBy(v)) << v.message;
  EXPECT_TRUE(v.value);
  EXPECT_TRUE(standby_becomes(true));
  ASSERT_TRUE(gnss->IsAwake(v));
  EXPECT_FALSE(v.value);
  ASSERT_TRUE(gnss->StandBy(v));
  EXPECT_FALSE(v.value) << "already in standby";
  ASSERT_TRUE(gnss->WakeUp(v)) << v.message;
  EXPECT_TRUE(v.value);
  EXPECT_TRUE(standby_becomes(false));
  ASSERT_TRUE(gnss->IsAwake(v));
  EXPECT_TRUE(v.value);

  ASSERT_TRUE(erinome->FactoryReset(r));
  EXPECT_TRUE(b.sim.waitForCommand("$PSRF132,17,0,0*0D", 2000));
  // The count shows that the reset was carried out, and only once.
  EXPECT_EQ(b.sim.factoryResets(), 1u);
}

TEST(MTK33x9, InitFormatsReadsStandbyAndLogger)
{
  Bench b(options(NmeaProtocol::MTK));
  auto gnss = make(Devices::MTK33x9);
  ASSERT_NE(dynamic_cast<MTK33x9*>(gnss.get()), nullptr);
  Config cfg = MTK33x9::DefaultConfig();
  cfg.settings.baudRate = 4800;  // ignored: this receiver runs at 9600
  cfg.waitLimit = 30;
  VoidResponse r;
  ASSERT_TRUE(gnss->Init(cfg, r)) << r.message;
  // The rate command is the second one sent, so once it has arrived the copy taken next holds
  // both.
  ASSERT_TRUE(b.sim.waitForCommand("$PMTK220", 500));
  auto cmds = b.sim.commands();
  ASSERT_GE(cmds.size(), 2u);
  // Each field switches one sentence, starting with GLL, RMC, VTG, GGA and GSA; only GLL is on by
  // default.
  EXPECT_EQ(cmds[0], "$PMTK314,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*29");
  // A fix every 200 ms means five per second.
  EXPECT_EQ(cmds[1], "$PMTK220,200*2C");

  ValueResponse<Formats::GGAMessage> gga;
  // Init() enabled only GLL, so this read is refused until SetReadFormat() adds GGA.
  EXPECT_FALSE(gnss->ReadGGA(gga));
  EXPECT_THAT(gga.message, HasSubstr("Format GGA currently not enabled"));

  ASSERT_TRUE(gnss->SetReadFormat(Formats::GGA | Formats::RMC, r));
  ASSERT_TRUE(b.sim.waitForCommand("$PMTK314,0,1,0,1,0,0,", 500));
  // The first wait matched only the start of the command; this one compares all fields and the
  // checksum, and needs hardly any time as the command is already recorded.
  EXPECT_TRUE(b.sim.waitForCommand("$PMTK314,0,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28", 10));
  // An output field of 1 means a sentence with every fix, so the GGA period equals the fix
  // interval of 200 ms.
  EXPECT_EQ(b.sim.outputPeriods()["GGA"], 200);
  ASSERT_TRUE(gnss->ReadGGA(gga)) << gga.message;
  EXPECT_EQ(gga.value.fixQuality, 1);
  ValueResponse<Formats::GSAMessage> gsa;
  EXPECT_FALSE(gnss->ReadGSA(gsa));

  ASSERT_TRUE(gnss->SetReadFormat(Formats::ALL, r));
  // All four formats the driver can read are on, while the third field, VTG, stays off.
  EXPECT_TRUE(b.sim.waitForCommand("$PMTK314,1,1,0,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28", 500));
  ASSERT_TRUE(gnss->ReadGSA(gsa)) << gsa.message;
  ASSERT_TRUE(gnss->SetReadFormat(Formats::GLL, r));
  EXPECT_TRUE(b.sim.waitForCommand("$PMTK314,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*29", 500));

  ASSERT_TRUE(gnss->Ping(r));
  EXPECT_TRUE(b.sim.waitForCommand("$PMTK605*31", 500));

  // Logger commands wait for the receiver's replies.
  auto* engine = dynamic_cast<MTK33x9_device*>(Resources::_instances.at(gnss->resource_index)->engine.get());
  ASSERT_NE(engine, nullptr);
  // Replies are awaited within 10 lines: drop what piled up while nobody read.
  const int fd = Resources::_instances.at(gnss->resource_index)->fd;
  // TCIFLUSH throws away input that was received but not read; at five fixes per second, old lines
  // would use up the ten-line limit before the reply.
  tcflush(fd, TCIFLUSH);
  EXPECT_TRUE(engine->startLogger());
  EXPECT_TRUE(engine->stopLogger());
  // The status request has to find its reply in the stream and turn the fields into the numbers
  // checked below.
  ASSERT_TRUE(engine->readLoggerStatus());
  EXPECT_EQ(engine->loggerStatus.serial, 1);
  EXPECT_EQ(engine->loggerStatus.mode, 10);
  EXPECT_EQ(engine->loggerStatus.interval, 15);
  EXPECT_TRUE(engine->loggerStatus.active);
  EXPECT_EQ(engine->loggerStatus.records, 230);
  EXPECT_EQ(engine->loggerStatus.percent, 3);

  // The count of standby commands and the check of the last command should cover only what is sent
  // from here on.
  b.sim.clearCommands();
  tcflush(fd, TCIFLUSH);
  ValueResponse<bool> v;
  ASSERT_TRUE(gnss->StandBy(v));
  EXPECT_TRUE(v.value);
  ASSERT_TRUE(b.sim.waitForCommand("$PMTK161,0*28", 500));
  ASSERT_TRUE(gnss->StandBy(v));
  EXPECT_FALSE(v.value);
  // The second StandBy() knew the receiver was already asleep and sent nothing.
  EXPECT_EQ(count(b.sim.commands(), "$PMTK161"), 1);
  gnss->IsAwake(v);
  EXPECT_FALSE(v.value);
  ASSERT_TRUE(gnss->WakeUp(v)) << v.message;
  EXPECT_TRUE(v.value);
  EXPECT_EQ(b.sim.commands().back(), "") << "wake-up is a lone newline";
  EXPECT_FALSE(b.sim.inStandby());
}

TEST(GNSSBase, NotInitialisedAnswersEveryOperation)
{
  korva::sim::BoardRoot root;
  for (Devices id : {Devices::MTK33x9, Devices::ErinomeI}) {
    auto never = make(id);
    // One object has not seen Init() at all and the other has failed in it; both have to answer
    // the same way.
    auto failed = make(id);
    Config cfg = ErinomeI::DefaultConfig();  // the port does not exist in this board root
    VoidResponse r;
    EXPECT_FALSE(failed->Init(cfg, r));
    EXPECT_EQ(r.message, "ERROR: failed to open serial port.");

    for (GNSS::Base* g : {never.get(), failed.get()}) {
      ValueResponse<bool> b;
      ValueResponse<Formats::GGAMessage> gga;
      ValueResponse<std::string> s;
      // A braced list is evaluated from left to right, so every call has run before the loop, and
      // the shared b keeps the message of the last one, WakeUp().
      const bool results[] = {g->Ping(r),          g->SetReadFormat(Formats::ALL, r),
                              g->IsFixed(b),       g->Pause(true, r),
                              g->ReadGGA(gga),     g->StartEchoAsync(r),
                              g->StopEcho(r),      g->GetLatestSentence(s),
                              g->IsAwake(b),       g->StandBy(b),
                              g->WakeUp(b)};
      for (bool ok : results) EXPECT_FALSE(ok);
      EXPECT_THAT(gga.message, HasSubstr("not initialised"));
      EXPECT_THAT(b.message, HasSubstr("not initialised"));
    }
  }
  // Another family's configuration: the standard bad-cast text, nothing opened.
  class Other : public KorvaIO::ConfigBase {};
  auto g = make(Devices::ErinomeI);
  VoidResponse r;
  // The configuration arrives as a base reference; casting it to the wrong type throws
  // std::bad_cast, and its text is what the caller gets back.
  EXPECT_FALSE(g->Init(Other(), r));
  EXPECT_EQ(r.message, std::bad_cast().what());
  EXPECT_TRUE(Resources::_instances.size() == 2u);  // only the two failed opens above
}

TEST(GNSSBase, EchoThreadCopiesTheStream)
{
  Bench b(options(NmeaProtocol::SiRF));
  auto gnss = make(Devices::ErinomeI);
  Config cfg = ErinomeI::DefaultConfig();
  VoidResponse r;
  ASSERT_TRUE(gnss->Init(cfg, r)) << r.message;
  // Standard output goes to a file read while the echo runs.
  const std::string file = b.root.path("/echo.txt");
  // Text still buffered from before would otherwise be written into the file and spoil the check
  // of its first line.
  std::fflush(stdout);
  // This duplicate keeps the real standard output reachable until it is put back.
  const int saved = dup(STDOUT_FILENO);
  const int to_file = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // This check comes before the redirection, so a failure here still prints to the real output.
  ASSERT_GE(to_file, 0);
  dup2(to_file, STDOUT_FILENO);
  close(to_file);
  // The file is opened and read afresh on each call, since the echo thread keeps adding to it.
  auto echoed = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Nothing may end the test while the output is away.
  const bool started = gnss->StartEchoAsync(r) && gnss->StartEchoAsync(r);  // still one thread
  // The prefix alone could be a line caught half written; the newline after it shows that the
  // whole sentence was copied.
  const bool copied = korva::sim::waitUntil([&] {
    const std::string out = echoed();
    const size_t gga = out.find("$GPGGA,");
    return gga != std::string::npos && out.find('\n', gga) != std::string::npos;
  }, std::chrono::seconds(5));
  // The echo thread writes its closing line in its own time, perhaps after StopEcho() has
  // returned, so the test waits for it before restoring the output.
  const bool stopped = gnss->StopEcho(r) && korva::sim::waitUntil([&] {
    return echoed().find("Stopped echoing /dev/ttySTM1\n") != std::string::npos;
  }, std::chrono::seconds(2));
  // Buffered text has to reach the file before descriptor 1 points back at the real output.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  const std::string out = echoed();
  // The results were only stored while the output was redirected; they can be checked now that
  // failure messages are visible again.
  EXPECT_TRUE(started) << r.message;
  EXPECT_TRUE(copied) << out;
  EXPECT_TRUE(stopped) << out;
  EXPECT_EQ(out.rfind("Start echoing /dev/ttySTM1\n", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("$GPGGA,"));
  EXPECT_THAT(out, HasSubstr("Stopped echoing /dev/ttySTM1\n"));
  std::size_t starts = 0;
  for (std::size_t p = out.find("Start echoing"); p != std::string::npos; p = out.find("Start echoing", p + 1)) ++starts;
  // Two calls of StartEchoAsync() were made, but the opening line must appear once.
  EXPECT_EQ(starts, 1u);
  // Every GGA line appears once: a second thread would split the stream between two readers.
  ValueResponse<std::string> latest;
  ASSERT_TRUE(gnss->GetLatestSentence(latest));
  EXPECT_EQ(latest.value.rfind("$GP", 0), 0u);
}

TEST(GNSSBase, NoisyStreamStillReads)
{
  auto o = options(NmeaProtocol::SiRF);
  o.noise = {0.15, 0.15, 0.15, 0.3, 7};
  Bench b(o);
  auto gnss = make(Devices::ErinomeI);
  Config cfg = ErinomeI::DefaultConfig();
  cfg.formats = Formats::ALL;
  // Damaged lines may use up the limit too, so it is set higher than in the tests without noise.
  cfg.waitLimit = 50;
  VoidResponse r;
  ASSERT_TRUE(gnss->Init(cfg, r)) << r.message;
  int good = 0;
  for (int i = 0; i < 8; ++i) {
    ValueResponse<Formats::RMCMessage> rmc;
    if (gnss->ReadRMC(rmc)) {
      ++good;
      // A damaged RMC must not come through as a good read with wrong contents.
      EXPECT_EQ(rmc.value.status, "Active");
    } else {
      // A failed read has to blame a damaged sentence; a timeout message would mean that the
      // reader lost track of the stream.
      EXPECT_THAT(rmc.message, HasSubstr("ERROR: Last RMC message could not be parsed: ")) << rmc.message;
    }
  }
  // How many lines are hit varies with timing, so three good reads out of eight are enough.
  EXPECT_GE(good, 3);
}

namespace {

// The receiver's port on a pseudo-terminal, where the next question how many bytes wait is
// answered late: the reading thread was not run for a while, as on a busy machine.
class LatePort : public korva::hostio::FakeDevice {
 public:
  // The file a driver gets from the fake port: a real pseudo-terminal descriptor whose next
  // ioctl() can be held up once.
  class File : public korva::hostio::FakeFile {
   public:
    File(int fd, std::atomic<int>& late_ms) : FakeFile(fd), late_ms_(late_ms) {}
    int ioctl(unsigned long request, void* arg) override
    {
      // exchange(0) takes the delay and clears it in one step, so exactly one call is late and the
      // following ones answer at once. The sleep comes before the real call, so the count includes
      // bytes that arrived meanwhile.
      if (const int ms = late_ms_.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return ::ioctl(fd(), request, arg);
    }

   private:
    // The delay belongs to the port, so the port has to outlive every file opened from it.
    std::atomic<int>& late_ms_;
  };

  korva::sim::PtyPort pty;
  // It stays 0 through Init(), so the setup runs without delay; it is atomic because the thread
  // that sets it need not be the one that reads it.
  std::atomic<int> late_ms{0};
  std::shared_ptr<korva::hostio::FakeFile> open(int flags) override
  {
    const int fd = ::open(pty.slavePath().c_str(), flags);
    // A null file stands for a failed open.
    if (fd < 0) return nullptr;
    return std::make_shared<File>(fd, late_ms);
  }
};

}  // namespace

// A read that wakes late still takes the sentences that came meanwhile: the time it did not run
// is not the receiver's silence. Both waits, the reads' and the engine's (the version's).
TEST(GNSSBase, LateReadIsNotSilence)
{
  struct Case {
    const char* name;
    std::string reply;
    // Each kind of read is reduced to one string, so that a failing case prints the driver's own
    // message.
    std::function<std::string(GNSS::Base&)> read;  // "" on success, else the message
  };
  const Case cases[] = {
      {"fix read", "$GPRMC,140509.00,A,6010.1914,N,02456.3027,E,3.9,254.5,070324,,,A*50\r\n",
       [](GNSS::Base& g) {
         ValueResponse<Formats::RMCMessage> rmc;
         return g.ReadRMC(rmc) ? std::string() : rmc.message;
       }},
      {"version", "$PSRF195,ERINOME-SIM 4.1.2*3C\r\n$PSRF195,BUILD 2024-05-01*70\r\n",
       [](GNSS::Base& g) {
         ValueResponse<std::string> version;
         return dynamic_cast<ErinomeI&>(g).GetSoftwareVersion(version) ? std::string() : version.message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<LatePort>();
    korva::hostio::fake::add_device("/dev/ttySTM1", port);
    auto gnss = make(Devices::ErinomeI);
    VoidResponse r;
    ASSERT_TRUE(gnss->Init(ErinomeI::DefaultConfig(), r)) << r.message;
    // The reply is in the port before the read or the version request starts, so neither may
    // discard waiting input.
    port->pty.write(c.reply);
    // This second descriptor is used only to ask for the byte count. It goes past LatePort, so it
    // cannot use up the delay, and it takes no bytes from the driver.
    const int fd = ::open(port->pty.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] {
          int n = 0;
          // All bytes must be waiting before the read starts; otherwise the test could not tell a
          // late reader from late data.
          return ::ioctl(fd, FIONREAD, &n) == 0 && n >= static_cast<int>(c.reply.size());
        },
        std::chrono::seconds(2)));
    ::close(fd);
    // The pause is 500 ms longer than the silence limit, so a wait that looked at the clock before
    // the port would give up with the whole reply still unread.
    port->late_ms = NMEA_GNSS::kSilenceMs + 500;
    EXPECT_EQ(c.read(*gnss), "");
    // The receiver goes first, while the device it has open is still registered; removing the
    // device then frees the path for the next case.
    gnss.reset();
    korva::hostio::fake::remove_device("/dev/ttySTM1");
  }
}
