// The GNSS receiver probes: one program per row, for the ErinomeI and the MTK33x9. The
// probe_nmea_* rows are the older names of the MTK33x9 tools, kept with their own banners.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "GNSS/GNSS.hpp"
#include "Util/Time.hpp"
#include "korva/probe/probe.hpp"

namespace {

using KorvaIO::ValueResponse;
using KorvaIO::VoidResponse;
using namespace KorvaIO::GNSS;
namespace probe = korva::probe;

// Chosen by the row and used in three places that must agree: the device made, its default
// configuration and the wording of the no-fix message.
enum class Receiver { Mtk, Erinome };
// Selects the function that main runs. Read and Raw loop until a library call fails; the other
// kinds finish by themselves.
enum class Kind { Read, Raw, SetFormat, AllFormats, Standby, Ping, FindBaud, Version, FactoryReset, Restart, SetBaud };

// The banner is printed directly in front of the port. It may be null only for kinds whose
// function never uses it, as with SetFormat and FindBaud, which write their own text; the other
// paths would stream or convert a null pointer. SetBaud also composes its own line and leaves the
// row's banner unused.
struct Row {
  const char* name;
  Receiver receiver;
  Kind kind;
  const char* banner;
  // Used only by Read and Raw, through initForReading; rows of other kinds leave it at 0. It is an
  // int because several flags can be combined in it.
  int formats = 0;  // the read tools' sentence flags
};

constexpr const char* kAll = "Reading all available formats from GPS Sensor @ ";
constexpr const char* kGsaRmcGll = "Reading GSA, RMC and GLL from GPS Sensor @ ";
constexpr const char* kGga = "Reading GGA from GPS Sensor @ ";
constexpr const char* kGsa = "Reading GSA from GPS Sensor @ ";
constexpr const char* kRmc = "Reading RMC from GPS Sensor @ ";
constexpr const char* kGll = "Reading GLL from GPS Sensor @ ";
constexpr const char* kAllFormats = "Let's try all supported GPS modes and their combinations. Device @ ";
constexpr const char* kStandby = "Checking wake / sleep functions for 30s @ ";
constexpr const char* kPing = "Pinging GNSS Sensor @ ";
constexpr const char* kInitializing = "Initializing GNSS Sensor @ ";

// The braces convert each enumerator to int without narrowing, so the combined value is a plain
// int. initForReading casts it back to MessageFormat for the library.
constexpr int kGsaRmcGllFlags = int{Formats::GSA} | int{Formats::RMC} | int{Formats::GLL};

// The name decides which row a program gets, so it must be unique: select returns the first match,
// and a second row with the same name would never be reached. A new Kind also needs a case in
// main.
constexpr Row kRows[] = {
    {"probe_gnss_erinome_read_all", Receiver::Erinome, Kind::Read, kAll, Formats::ALL},
    {"probe_gnss_mtk_read_all", Receiver::Mtk, Kind::Read, kAll, Formats::ALL},
    {"probe_gnss_erinome_read_gsa_rmc_gll", Receiver::Erinome, Kind::Read, kGsaRmcGll, kGsaRmcGllFlags},
    {"probe_gnss_mtk_read_gsa_rmc_gll", Receiver::Mtk, Kind::Read, kGsaRmcGll, kGsaRmcGllFlags},
    {"probe_gnss_erinome_read_gga", Receiver::Erinome, Kind::Read, kGga, Formats::GGA},
    {"probe_gnss_mtk_read_gga", Receiver::Mtk, Kind::Read, kGga, Formats::GGA},
    {"probe_gnss_erinome_read_gsa", Receiver::Erinome, Kind::Read, kGsa, Formats::GSA},
    {"probe_gnss_mtk_read_gsa", Receiver::Mtk, Kind::Read, kGsa, Formats::GSA},
    {"probe_gnss_erinome_read_rmc", Receiver::Erinome, Kind::Read, kRmc, Formats::RMC},
    {"probe_gnss_mtk_read_rmc", Receiver::Mtk, Kind::Read, kRmc, Formats::RMC},
    {"probe_gnss_erinome_read_gll", Receiver::Erinome, Kind::Read, kGll, Formats::GLL},
    {"probe_gnss_mtk_read_gll", Receiver::Mtk, Kind::Read, kGll, Formats::GLL},
    {"probe_gnss_erinome_set_format", Receiver::Erinome, Kind::SetFormat, nullptr},
    {"probe_gnss_mtk_set_format", Receiver::Mtk, Kind::SetFormat, nullptr},
    {"probe_gnss_mtk_all_formats", Receiver::Mtk, Kind::AllFormats, kAllFormats},
    {"probe_gnss_mtk_standby", Receiver::Mtk, Kind::Standby, kStandby},
    {"probe_gnss_erinome_standby", Receiver::Erinome, Kind::Standby, kStandby},
    {"probe_gnss_mtk_ping", Receiver::Mtk, Kind::Ping, kPing},
    {"probe_gnss_erinome_ping", Receiver::Erinome, Kind::Ping, kPing},
    {"probe_gnss_erinome_raw", Receiver::Erinome, Kind::Raw, kAll, Formats::ALL},
    {"probe_gnss_erinome_find_baud", Receiver::Erinome, Kind::FindBaud, nullptr},
    {"probe_gnss_erinome_version", Receiver::Erinome, Kind::Version, kPing},
    {"probe_gnss_erinome_factory_reset", Receiver::Erinome, Kind::FactoryReset, kPing},
    {"probe_gnss_erinome_restart", Receiver::Erinome, Kind::Restart, kInitializing},
    {"probe_gnss_erinome_set_baud", Receiver::Erinome, Kind::SetBaud, kInitializing},
    // The same MTK33x9 tools under their earlier names.
    {"probe_nmea_read_all", Receiver::Mtk, Kind::Read, kAll, Formats::ALL},
    {"probe_nmea_read_gsa_rmc_gll", Receiver::Mtk, Kind::Read, kGsaRmcGll, kGsaRmcGllFlags},
    {"probe_nmea_read_gga", Receiver::Mtk, Kind::Read, kGga, Formats::GGA},
    {"probe_nmea_read_gsa", Receiver::Mtk, Kind::Read, kGsa, Formats::GSA},
    {"probe_nmea_read_rmc", Receiver::Mtk, Kind::Read, kRmc, Formats::RMC},
    {"probe_nmea_read_gll", Receiver::Mtk, Kind::Read, kGll, Formats::GLL},
    {"probe_nmea_all_formats", Receiver::Mtk, Kind::AllFormats, kAllFormats},
    {"probe_nmea_standby", Receiver::Mtk, Kind::Standby, kStandby},
    {"probe_nmea_ping", Receiver::Mtk, Kind::Ping, "Pinging GPS Sensor @ "},
};

// Fixed for the whole run. The functions below read it directly instead of taking the receiver,
// banner or flags as parameters.
const Row& kRow = probe::select(kRows);

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns the device through its base class, since most tools work with either receiver; those
// that need Erinome-I calls go through asErinome. A null result from the factory ends the tool
// here, so callers can dereference the pointer without a check.
std::unique_ptr<Base> createReceiver() {
  Factory factory;
  auto device = factory.Create(kRow.receiver == Receiver::Erinome ? Devices::ErinomeI : Devices::MTK33x9);
  if (!device) {
    std::cout << "GNSS receiver not available in this build" << std::endl;
    std::exit(probe::kFailureStatus);
  }
  return device;
}

// The pointer form of dynamic_cast gives null on a mismatch, which allows a plain message instead
// of an exception. The reference returned points into the caller's device, so the owning
// unique_ptr must outlive it.
ErinomeI& asErinome(Base& device) {
  auto* erinome = dynamic_cast<ErinomeI*>(&device);
  if (erinome == nullptr) {
    std::cout << "The receiver is not an Erinome-I" << std::endl;
    std::exit(probe::kFailureStatus);
  }
  return *erinome;
}

// Tests the same row field as createReceiver, so that the configuration belongs to the device it
// is passed to.
Config defaultConfig() {
  return kRow.receiver == Receiver::Erinome ? ErinomeI::DefaultConfig() : MTK33x9::DefaultConfig();
}

void printNoFix() {
  if (kRow.receiver == Receiver::Erinome)
    std::cout << "No new / valid data. Try improving expsoure to satellites.." << std::endl;
  else
    std::cout << "No satellites in sight. Try going outside. Fixing takes up to 45s." << std::endl;
}

// ---- message blocks ----

void printCoordinate(const char* label, char hemisphere, float value) {
  std::cout << label << hemisphere << ' ' << value << std::endl;
}

// With headed true a "---GSA---" title has already set the block apart; otherwise the block starts
// with an empty line of its own. No line end is written after m.raw, so the break before "Message
// ID" has to come from the sentence text itself. The other three printers follow the same scheme.
void printGSA(const Formats::GSAMessage& m, bool headed) {
  std::cout << (headed ? "Raw Message:\t'" : "\nRaw Message:\t'") << m.raw;
  std::cout << "Message ID:\t" << m.messageId << std::endl;
  std::cout << "FixType:\t" << m.fixType << std::endl;
  std::cout << "PRN Numbers:\t[";
  // A std::uint8_t streams as a character, so the cast is needed to see digits: 12 would otherwise
  // come out as a form feed.
  for (std::uint8_t prn : m.prnNumbers) std::cout << static_cast<unsigned>(prn) << ", ";
  std::cout << "]" << std::endl;
  std::cout << "Mode:\t\t" << m.selectionMode << std::endl;
  std::cout << "HDOP:\t\t" << m.hdop << std::endl;
  std::cout << "VDOP:\t\t" << m.vdop << std::endl;
  std::cout << "PDOP:\t\t" << m.pdop << std::endl;
}

void printRMC(const Formats::RMCMessage& m, bool headed) {
  std::cout << (headed ? "Raw Message:\t" : "\nRaw Message:\t") << m.raw;
  std::cout << "Message ID:\t" << m.messageId << std::endl;
  // RMC sentences carry a date as well as a time, so this format prints both. GLL and GGA carry
  // only the time of day, and their printers show just that.
  std::cout << "UTC Fix Time:\t" << std::put_time(&m.utcTime, "%d-%m-%y %H-%M-%S") << std::endl;
  printCoordinate("Longitude:\t", m.longitudeDirection, m.longitude);
  printCoordinate("Latitude:\t", m.latitudeDirection, m.latitude);
  std::cout << "Status:\t\t" << m.status << std::endl;
  std::cout << "Speed SOG:\t" << m.speedOverGround << std::endl;
  std::cout << "Angle:\t\t" << m.course << std::endl;
  std::cout << "MagVariation:\t" << m.magneticVariation << std::endl;
}

void printGLL(const Formats::GLLMessage& m, bool headed) {
  std::cout << (headed ? "Raw Message:\t'" : "\nRaw Message:\t'") << m.raw;
  std::cout << "Message ID:\t" << m.messageId << std::endl;
  std::cout << "UTC Fix Time:\t" << std::put_time(&m.utcTime, "%H-%M-%S") << std::endl;
  printCoordinate("Longitude:\t", m.longitudeDirection, m.longitude);
  printCoordinate("Latitude:\t", m.latitudeDirection, m.latitude);
  std::cout << "Status:\t\t" << m.status << std::endl;
  std::cout << "Mode:\t\t" << m.mode << std::endl;
}

void printGGA(const Formats::GGAMessage& m, bool headed) {
  std::cout << (headed ? "Raw Message:\t'" : "\nRaw Message:\t'") << m.raw;
  std::cout << "Message ID:\t" << m.messageId << std::endl;
  std::cout << "UTC Fix Time:\t" << std::put_time(&m.utcTime, "%H-%M-%S") << std::endl;
  // The cast makes the count print as a number even if the field has a character-sized type.
  std::cout << "Nr. of Sats:\t" << static_cast<unsigned>(m.satellites) << std::endl;
  std::cout << "GPS Quality:\t" << m.fixQuality << std::endl;
  std::cout << "Age of Diff:\t" << m.differentialAge << std::endl;
  std::cout << "HDOP:\t\t" << m.hdop << std::endl;
  std::cout << "Reference ID:\t" << m.referenceStationId << std::endl;
  printCoordinate("Longitude:\t", m.longitudeDirection, m.longitude);
  printCoordinate("Latitude:\t", m.latitudeDirection, m.latitude);
  // The unit follows the value without a space, here and in the geoid line.
  std::cout << "Ortho Height:\t" << m.orthometricHeight << m.orthometricHeightUnit << std::endl;
  std::cout << "Geoid Height:\t" << m.geoidHeight << m.geoidHeightUnit << std::endl;
}

// ---- tools ----

// Banner, Init, and the sentence output the tool reads.
void initForReading(Base& gnss, const Config& config, const std::string& banner) {
  std::cout << banner << config.settings.port << std::endl;
  VoidResponse response;
  if (!gnss.Init(config, response)) probe::fail(response, "Failed initialize nmea gps: ");
  if (!gnss.SetReadFormat(static_cast<Formats::MessageFormat>(kRow.formats), response))
    probe::fail(response, "Failed set read format: ");
}

// Each round first reads the wanted sentences, then asks for the fix, and prints only if there is
// one. The loop has no normal end: a failed read stops the tool through probe::fail.
int readSentences(int argc, char** argv) {
  auto gnss = createReceiver();
  Config config = defaultConfig();
  probe::replacePath(argc, argv, config.settings.port);
  initForReading(*gnss, config, kRow.banner);

  // ALL is compared as a whole value, so the four switches below do not depend on which single
  // bits it contains.
  const bool all = kRow.formats == Formats::ALL;
  const bool gsa = all || (kRow.formats & Formats::GSA) != 0;
  const bool rmc = all || (kRow.formats & Formats::RMC) != 0;
  const bool gll = all || (kRow.formats & Formats::GLL) != 0;
  const bool gga = all || (kRow.formats & Formats::GGA) != 0;
  // The bools add up as integers. The GSA, RMC and GLL row gives 3 and gets titles between its
  // blocks; a GGA row gives 1 and goes without.
  const bool headed = (gsa + rmc + gll + gga) > 1;

  ValueResponse<Formats::GSAMessage> gsaResponse;
  ValueResponse<Formats::RMCMessage> rmcResponse;
  ValueResponse<Formats::GLLMessage> gllResponse;
  ValueResponse<Formats::GGAMessage> ggaResponse;
  ValueResponse<bool> fixed;
  for (;;) {
    // The short circuit keeps unwanted sentences from being read. This matters beyond speed,
    // because a failed read is fatal and a sentence that was not requested must not be able to end
    // the tool.
    if (gsa && !gnss->ReadGSA(gsaResponse)) probe::fail(gsaResponse);
    if (rmc && !gnss->ReadRMC(rmcResponse)) probe::fail(rmcResponse);
    if (gll && !gnss->ReadGLL(gllResponse)) probe::fail(gllResponse);
    if (gga && !gnss->ReadGGA(ggaResponse)) probe::fail(ggaResponse);

    // A failed fix query counts as no fix and is not fatal, unlike the reads above. The sentences
    // just read are dropped, and fresh ones are read after the pause.
    if (!gnss->IsFixed(fixed) || !fixed.value) {
      printNoFix();
      sleepMs(5000);
      continue;
    }
    if (gsa) {
      if (headed) std::cout << "\n\n---GSA---" << std::endl;
      printGSA(gsaResponse.value, headed);
    }
    if (rmc) {
      if (headed) std::cout << "\n\n---RMC---" << std::endl;
      printRMC(rmcResponse.value, headed);
    }
    if (gll) {
      if (headed) std::cout << "\n\n---GLL---" << std::endl;
      printGLL(gllResponse.value, headed);
    }
    if (gga) {
      if (headed) std::cout << "\n\n---GGA---" << std::endl;
      printGGA(ggaResponse.value, headed);
    }
  }
}

int raw(int argc, char** argv) {
  auto gnss = createReceiver();
  Config config = defaultConfig();
  probe::replacePath(argc, argv, config.settings.port);
  initForReading(*gnss, config, kRow.banner);
  VoidResponse response;
  // The echo is this tool's only source of sentences, so failing to start it is fatal here. The
  // loop below merely keeps the process alive and reports a missing fix.
  if (!gnss->StartEchoAsync(response)) probe::fail(response);
  ValueResponse<bool> fixed;
  for (;;) {
    if (!gnss->IsFixed(fixed) || !fixed.value) {
      printNoFix();
      sleepMs(5000);
    } else {
      sleepMs(10);  // the echo carries the output; do not spin a core meanwhile
    }
  }
}

// Keeps the echo running for five seconds, taking the latest sentence every 100 ms.
void echoWindow(Base& gnss) {
  ValueResponse<std::string> latest;
  const long long start = KorvaIO::Util::Time::NowMs();
  // The first call falls at about 0 ms and a new round may start up to 4999 ms, which gives at
  // most some 50 rounds. The last pause can carry the window slightly past five seconds.
  while (KorvaIO::Util::Time::NowMs() - start <= 4999) {
    // Only errors are printed, and they do not end the window. The sentence in latest is left
    // unprinted because the echo already shows the traffic.
    if (!gnss.GetLatestSentence(latest)) std::cout << "Error: " << latest.message << std::endl;
    sleepMs(100);
  }
}

// Stops the echo and gives its thread the moment it needs to finish its last line.
void stopEcho(Base& gnss) {
  VoidResponse response;
  gnss.StopEcho(response);
  sleepMs(100);
}

// Argument 1 is the format here, not the port, so the tool stays on the default port.
int setFormat(int argc, char** argv) {
  Config config = defaultConfig();
  const std::string name = argc > 1 ? argv[1] : "";
  // Checked before a receiver is created, so a wrong call ends with status 1 without touching the
  // device. A missing argument becomes an empty name and is refused here too.
  if (name != "GGA" && name != "GSA" && name != "RMC" && name != "GLL") {
    std::cout << "Missing or invalid argument for new format.\nUsage: " << kRow.name
              << " <newFormat>\nSupported formats: GGA, GLL, RMC, GSA" << config.settings.port << std::endl;
    return 1;
  }
  auto gnss = createReceiver();
  std::cout << "Let's set the read format to " << name << ". Device @ " << config.settings.port << std::endl;
  VoidResponse response;
  if (!gnss->Init(config, response)) probe::fail(response);
  VoidResponse echo;
  gnss->StartEchoAsync(echo);
  // The last branch needs no test of its own: the check above let only four names through, so what
  // remains is GLL. A format added to that check must be added here as well, or it would silently
  // select GLL.
  const Formats::MessageFormat format = name == "GGA"   ? Formats::GGA
                                        : name == "GSA" ? Formats::GSA
                                        : name == "RMC" ? Formats::RMC
                                                        : Formats::GLL;
  // Set while the echo is already running, so the change can be followed in the output.
  if (!gnss->SetReadFormat(format, response)) probe::fail(response, "Setting read formats failed: ");
  echoWindow(*gnss);
  stopEcho(*gnss);
  return 0;
}

// Applies the flag sets one after another on a single open device, with a five-second echo window
// for each. The twelve sets take about a minute in all, and the first one refused ends the tool.
int allFormats(int argc, char** argv) {
  auto gnss = createReceiver();
  Config config = defaultConfig();
  probe::replacePath(argc, argv, config.settings.port);
  std::cout << kRow.banner << config.settings.port << std::endl;
  VoidResponse response;
  if (!gnss->Init(config, response)) probe::fail(response);
  VoidResponse echo;
  gnss->StartEchoAsync(echo);
  // Begins with no flag, goes on with single bits and ends with combinations: 5 is 1 | 4, 10 is 2
  // | 8, and 11 is 1 | 2 | 8.
  constexpr int kFlagSets[] = {0, 1, 2, 4, 8, 16, 5, 10, 3, 12, 11, 14};
  for (int flags : kFlagSets) {
    std::cout << "Set Format flags: " << flags << std::endl;
    if (!gnss->SetReadFormat(static_cast<Formats::MessageFormat>(flags), response))
      probe::fail(response, "Setting read formats failed: ");
    echoWindow(*gnss);
  }
  stopEcho(*gnss);
  return 0;
}

// Switches the receiver between its two states, one change per round: if it is awake it is sent to
// standby, and the next round finds it asleep and wakes it.
int standby(int argc, char** argv) {
  auto gnss = createReceiver();
  Config config = defaultConfig();
  probe::replacePath(argc, argv, config.settings.port);
  std::cout << kRow.banner << config.settings.port << std::endl;
  VoidResponse response;
  if (!gnss->Init(config, response)) probe::fail(response, "Failed initialize nmea gps: ");
  VoidResponse echo;
  gnss->StartEchoAsync(echo);
  ValueResponse<bool> state;
  const long long start = KorvaIO::Util::Time::NowMs();
  // With a 3 s pause, rounds start at roughly 0, 3, 6 and so on up to 27 s, so about ten changes
  // fit into the window.
  while (KorvaIO::Util::Time::NowMs() - start <= 29999) {
    if (gnss->IsAwake(state) && state.value) {
      // The call overwrites the answer of IsAwake in the same state object, so from here on
      // state.value is the result of StandBy.
      if (gnss->StandBy(state) && state.value) std::cout << "Entered standby" << std::endl;
    } else if (gnss->IsAwake(state) && !state.value) {
      if (gnss->WakeUp(state) && state.value) std::cout << "Woke up" << std::endl;
    }
    // Tests the response of the last call made, whether that was a query or a switch. An error is
    // printed and the next round tries again.
    if (!state.success) std::cout << "Error: " << state.message << std::endl;
    sleepMs(3000);
  }
  stopEcho(*gnss);
  return 0;
}

// Banner, Init and Ping: the start of the tools that talk to the receiver directly.
void initAndPing(Base& gnss, const Config& config) {
  std::cout << kRow.banner << config.settings.port << std::endl;
  VoidResponse response;
  if (!gnss.Init(config, response)) probe::fail(response);
  if (!gnss.Ping(response)) probe::fail(response);
}

int ping(int argc, char** argv) {
  auto gnss = createReceiver();
  Config config = defaultConfig();
  probe::replacePath(argc, argv, config.settings.port);
  initAndPing(*gnss, config);
  std::cout << "Ping was successful!" << std::endl;
  return 0;
}

// Tries the rates in ascending order and stops at the first one at which the receiver reports its
// software version. The version text itself is not used, only the fact that an answer came.
int findBaud(int argc, char** argv) {
  std::cout << "Testing different baud rates for Erinome-I @ /dev/ttySTM1. This could take some time"
            << std::endl;
  constexpr std::uint32_t kRates[] = {4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
  std::uint32_t found = 0;
  for (std::uint32_t rate : kRates) {
    std::cout << "Testing baud rate " << rate << std::endl;
    // A new receiver and configuration are made for each rate and destroyed at the end of the
    // round, so no open port or setting carries over into the next attempt.
    auto gnss = createReceiver();
    ErinomeI& erinome = asErinome(*gnss);
    Config config = defaultConfig();
    probe::replacePath(argc, argv, config.settings.port);
    config.waitLimit = 5;
    config.settings.targetBaudRate = rate;
    VoidResponse response;
    // A failed Init is not taken as a wrong rate; it ends the search.
    if (!erinome.Init(config, response)) probe::fail(response);
    ValueResponse<std::string> version;
    if (erinome.GetSoftwareVersion(version)) {
      std::cout << "Success at baud rate " << rate << std::endl;
      found = rate;
      break;
    }
    // Only this timeout message means that the rate did not fit and the search may go on; any
    // other error is fatal. The text is compared exactly, so rewording it in the library would
    // make the search stop at the first rate without an answer.
    if (version.message != "ERROR: Software version could not be obtained in time") probe::fail(version);
    std::cout << "No success at baud rate " << rate << std::endl;
  }
  std::cout << "Getting software version was successful: " << found << std::endl;
  return 0;
}

int version(int argc, char** argv) {
  auto gnss = createReceiver();
  ErinomeI& erinome = asErinome(*gnss);
  Config config = defaultConfig();
  probe::replacePath(argc, argv, config.settings.port);
  // Works on the same object as gnss. Ping comes first, so a silent receiver is reported by that
  // step and not by the version query.
  initAndPing(erinome, config);
  ValueResponse<std::string> text;
  if (!erinome.GetSoftwareVersion(text)) probe::fail(text);
  std::cout << "Getting software version was successful: " << text.value << std::endl;
  return 0;
}

// The reset command is sent only after Init and Ping have succeeded, and it is not confirmed with
// the user.
int factoryReset(int argc, char** argv) {
  auto gnss = createReceiver();
  ErinomeI& erinome = asErinome(*gnss);
  Config config = defaultConfig();
  probe::replacePath(argc, argv, config.settings.port);
  initAndPing(erinome, config);
  VoidResponse response;
  if (!erinome.FactoryReset(response)) probe::fail(response);
  std::cout << "Factory reset was successful!" << std::endl;
  return 0;
}

int restart(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "Missing arguments. Usage: 'probe_gnss_erinome_restart <cold/warm/hot>'" << std::endl;
    return 1;
  }
  auto gnss = createReceiver();
  ErinomeI& erinome = asErinome(*gnss);
  // Argument 1 is the restart mode, so the port cannot be replaced here and the configuration
  // stays const.
  const Config config = defaultConfig();
  initAndPing(erinome, config);
  const std::string_view mode = argv[1];
  VoidResponse response;
  bool ok = false;
  if (mode == "hot") {
    ok = erinome.HotStart(response);
  } else if (mode == "warm") {
    ok = erinome.WarmStart(response);
  } else if (mode == "cold") {
    ok = erinome.ColdStart(response);
  } else {
    // An unknown mode is noticed only after Init and Ping have run, but it still counts as a usage
    // error: status 1, and no restart command is sent.
    std::cout << "Mode not recognized. Pass one of the following three options as an argument: cold / warm / hot"
              << std::endl;
    return 1;
  }
  if (!ok) probe::fail(response);
  std::cout << "Successfully performed restart." << std::endl;
  return 0;
}

int setBaud(int argc, char** argv) {
  if (argc < 3) {
    std::cout << "Missing arguments. Usage: 'probe_gnss_erinome_set_baud <currenBaudRate> <newBaudRate>'"
              << std::endl;
    return 1;
  }
  // Both numbers are parsed before a receiver exists, so bad text ends with status 1 and leaves
  // the device alone. As std::uint32_t, "-1" and "4294967296" are refused, but the values are not
  // compared with a list of usual rates.
  const auto current = probe::numberOrExit<std::uint32_t>(argv[1]);
  const auto target = probe::numberOrExit<std::uint32_t>(argv[2]);
  auto gnss = createReceiver();
  ErinomeI& erinome = asErinome(*gnss);
  Config config = defaultConfig();
  // baudRate is the rate the receiver is expected to use now and targetBaudRate the one it should
  // end up with. Swapping them would start the exchange at the wrong speed.
  config.settings.baudRate = current;
  config.settings.targetBaudRate = target;
  std::cout << kInitializing << config.settings.port << " with expected init baud rate " << current
            << ". Trying to set it to " << target << std::endl;
  VoidResponse response;
  if (!erinome.Init(config, response)) probe::fail(response);
  // Init is given the change of rate, and this Ping checks that the receiver still answers
  // afterwards. The success text must not be printed before it.
  if (!erinome.Ping(response)) probe::fail(response);
  std::cout << "Baud rate was successfully changed. BE AWARE that your Erinome-I now only speaks in baud rate "
            << target << ". Update your configs accordingly!" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Kind left out here.
  switch (kRow.kind) {
    case Kind::Read: return readSentences(argc, argv);
    case Kind::Raw: return raw(argc, argv);
    case Kind::SetFormat: return setFormat(argc, argv);
    case Kind::AllFormats: return allFormats(argc, argv);
    case Kind::Standby: return standby(argc, argv);
    case Kind::Ping: return ping(argc, argv);
    case Kind::FindBaud: return findBaud(argc, argv);
    case Kind::Version: return version(argc, argv);
    case Kind::FactoryReset: return factoryReset(argc, argv);
    case Kind::Restart: return restart(argc, argv);
    case Kind::SetBaud: return setBaud(argc, argv);
  }
  // Reached only if the row's kind has no case above.
  return probe::kFailureStatus;
}
