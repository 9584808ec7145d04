/*
 * Implements the reads and power calls shared by GNSS receivers on a serial line. openPortRecord
 * opens the port and creates the receiver's record; each later call fetches that record through
 * state(), which throws until the receiver is initialised. A typed read calls readSentence, which
 * takes a kept sentence or waits for one, lets the engine parse it, and leaves the fields in the
 * engine for the read to copy out. Sentences of other enabled types that pass during a wait are
 * stored in newest for their own reads. Bodies run inside SafeCall, so exceptions end up in the
 * response.
 */
#include "GNSS/Base.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Util/Func.hpp"
#include "Util/UART.hpp"

namespace KorvaIO::GNSS {

using KorvaIO::Util::Func::SafeCall;

// Indexed by resource_index. Records are held by shared_ptr, so one stays in place when the vector
// grows and can be shared with the echo thread.
std::vector<std::shared_ptr<Resources>> Resources::_instances;

namespace {

// Sets only the time of day. The date fields of the caller's tm keep their content unless the read
// fills them, as ReadRMC does.
void setClock(std::tm& t, const NMEA_GNSS& e)
{
  t.tm_sec = e.utcSecond;
  t.tm_min = e.utcMinute;
  t.tm_hour = e.utcHour;
}

}  // namespace

Resources& Base::state()
{
  // The index and pointer tests keep a stale or half-built record from being used. Callers run
  // this inside SafeCall, so an early call becomes a failed response.
  if (!initialised_ || resource_index >= Resources::_instances.size() ||
      !Resources::_instances[resource_index] || !Resources::_instances[resource_index]->engine)
    throw std::runtime_error("ERROR: GNSS receiver not initialised. Call Init() first.");
  return *Resources::_instances[resource_index];
}

Resources& Base::openPortRecord(const KorvaIO::ConfigBase& cfg, speed_t speed)
{
  // A config of another type throws here, before the receiver's current state is touched.
  const auto& gnssConfig = dynamic_cast<const Config&>(cfg);
  // Cleared before the new record exists and not set again here, so state() keeps throwing until
  // the initialisation is completed.
  initialised_ = false;
  config = std::make_shared<Config>(gnssConfig);

  auto record = std::make_shared<Resources>();
  // The size before push_back is the index of the record added next.
  resource_index = static_cast<uint16_t>(Resources::_instances.size());
  Resources::_instances.push_back(record);

  record->tty = KorvaIO::Util::LineSettings(speed);
  record->fd = KorvaIO::Util::OpenTerminal(config->settings.port, record->tty);
  // 10 million nanoseconds: a 10 ms pause after opening the port.
  struct timespec pauseTime {0, 10 * 1000 * 1000};
  nanosleep(&pauseTime, nullptr);
  return *record;
}

bool Base::IsFixed(KorvaIO::ValueResponse<bool>& response)
{
  // Reports the engine's flag as it stands; no sentence is read here, so the answer is as old as
  // the last update of the engine.
  return SafeCall([&] { response.value = state().engine->hasFix; }, response);
}

bool Base::Pause(bool pause, KorvaIO::VoidResponse& response)
{
  return SafeCall([&] { state().engine->pause(pause); }, response);
}

bool Base::IsAwake(KorvaIO::ValueResponse<bool>& response)
{
  return SafeCall([&] { response.value = state().engine->isAwake(); }, response);
}

bool Base::StandBy(KorvaIO::ValueResponse<bool>& response)
{
  // Two results come back: success tells whether the call ran, value what the engine answered. A
  // false value can therefore come with success true.
  return SafeCall([&] { response.value = state().engine->standby(); }, response);
}

bool Base::WakeUp(KorvaIO::ValueResponse<bool>& response)
{
  return SafeCall([&] { response.value = state().engine->wakeup(); }, response);
}

bool Base::GetLatestSentence(KorvaIO::ValueResponse<std::string>& response)
{
  // Bypasses the enabled formats and the newest store, and does not parse the sentence.
  return SafeCall([&] { response.value = state().engine->takeLastNMEA(); }, response);
}

namespace {

// Pairs each format flag with its sentence start. The star leaves the second talker letter open,
// so $GPGGA and $GNGGA both count as GGA.
const std::pair<Formats::MessageFormat, const char*> kKeptTypes[] = {
    {Formats::GGA, "$G*GGA"}, {Formats::GLL, "$G*GLL"}, {Formats::RMC, "$G*RMC"}, {Formats::GSA, "$G*GSA"}};

// A valid sentence of an enabled type becomes the one the next read of that type returns.
void keepNewest(Resources& res, const std::string& line)
{
  for (const auto& type : kKeptTypes) {
    // With GGA and RMC enabled, a GSA line is skipped and an RMC line goes on to the check. ALL is
    // compared as a whole value, separately from the bit test.
    if (((res.formats & type.first) == 0 && res.formats != Formats::ALL) || !strStartsWith(line.c_str(), type.second))
      continue;
    // The engine checks a scratch copy, so the stored line stays as received. A line that fails
    // the check does not replace an older valid one.
    char copy[NMEA_GNSS::kLineSize];
    std::snprintf(copy, sizeof copy, "%s", line.c_str());
    if (res.engine->check(copy)) res.newest[type.first] = line;
  }
}

// Like the engine's wait for a sentence, but the other enabled sentences that pass meanwhile
// are kept for their reads: a receiver sends an epoch's sentences one after another, and a read
// of the first must not drop the others.
bool waitKeeping(Resources& res, const std::string& pattern, uint16_t maxLines, std::string& found)
{
  NMEA_GNSS& e = *res.engine;
  // Tracks how long the line has been quiet; each complete sentence restarts it through heard().
  NMEA_GNSS::Silence silence(e);
  // The limit counts complete sentences that do not match, not characters. If RMC is wanted and
  // GGA, GSA, RMC arrive, GGA and GSA are kept and RMC is returned; with a limit of 2 the wait
  // ends after GSA.
  for (uint16_t count = 0; count < maxLines;) {
    const bool got = e.readOneChar() != 0;
    // Tested before the silence check, so a sentence completed by the character just read is still
    // used.
    if (e.newNMEAreceived()) {
      std::string line = e.takeLastNMEA();
      ++count;
      silence.heard();
      if (strStartsWith(line.c_str(), pattern.c_str())) {
        found = std::move(line);
        return true;
      }
      keepNewest(res, line);
      continue;
    }
    if (silence.silent()) return false;
    // Waits only when no character came, so input already buffered is read without pauses.
    if (!got) e.waitForInput(20);
  }
  return false;
}

}  // namespace

std::string Base::readSentence(Formats::MessageFormat flag, const char* name)
{
  Resources& res = state();
  const std::string n(name);
  // Refused at once, because waiting for a sentence type that is not enabled would only run into
  // the limit.
  if ((res.formats & flag) == 0 && res.formats != Formats::ALL)
    throw std::runtime_error("ERROR: Format " + n + " currently not enabled. Use SetReadFormat() to enable " +
                             n + " reads.");
  char line[NMEA_GNSS::kLineSize];
  auto kept = res.newest.find(flag);
  if (kept != res.newest.end()) {
    std::snprintf(line, sizeof line, "%s", kept->second.c_str());
    // Each kept sentence serves one read; the next read of this type waits for a new one. Erasing
    // before the parse also means an unparsable sentence is not tried again.
    res.newest.erase(kept);
  } else {
    std::string found;
    if (!waitKeeping(res, "$G*" + n, config->waitLimit, found))
      throw std::runtime_error("ERROR: " + n + " message could not be obtained in time");
    std::snprintf(line, sizeof line, "%s", found.c_str());
  }
  // Copied before the parser gets the writable buffer, so the response and the error text show the
  // sentence as received.
  std::string raw(line);
  if (!res.engine->parseNMEA(line))
    throw std::runtime_error("ERROR: Last " + n + " message could not be parsed: " + raw);
  return raw;
}

bool Base::SkipToNewest(KorvaIO::ValueResponse<int>& response)
{
  // Set outside SafeCall, so a failed call reports 0 and not the caller's old value.
  response.value = 0;
  return SafeCall(
      [&] {
        Resources& res = state();
        NMEA_GNSS& e = *res.engine;
        // Sentences kept by earlier reads are older than the waiting input, so they are dropped
        // first.
        res.newest.clear();
        // Only what is waiting now, and for a bounded time on a line that answers slowly; a line
        // still arriving is finished by the next read.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSkipLimitMs);
        // available() is asked once: with 200 characters waiting, at most 200 are read, and later
        // arrivals stay for the next read. This keeps a steady stream from holding the loop.
        for (int waiting = e.available(); waiting > 0 && std::chrono::steady_clock::now() < until; --waiting) {
          e.readOneChar();
          if (!e.newNMEAreceived()) continue;
          keepNewest(res, e.takeLastNMEA());
        }
        // Counts types, not sentences: two GGA and one RMC give 2, and the later GGA is the one
        // kept.
        response.value = static_cast<int>(res.newest.size());
      },
      response);
}

bool Base::ReadGGA(KorvaIO::ValueResponse<Formats::GGAMessage>& response)
{
  return SafeCall(
      [&] {
        // Must come before the engine fields are copied, since its parse is what fills them with
        // this sentence.
        std::string raw = readSentence(Formats::GGA, "GGA");
        const NMEA_GNSS& e = *state().engine;
        auto& m = response.value;
        m.raw = raw;
        setClock(m.utcTime, e);
        m.longitude = e.longitudeDeg;
        m.longitudeDirection = e.lonHemisphere;
        m.latitude = e.latitudeDeg;
        m.latitudeDirection = e.latHemisphere;
        m.geoidHeight = e.geoidHeight;
        m.orthometricHeight = e.altitude;
        m.orthometricHeightUnit = "m";
        m.geoidHeightUnit = "m";
        m.hdop = e.hdop;
        m.fixQuality = e.fixQuality;
        m.satellites = e.satelliteCount;
        m.differentialAge = 0;
        m.referenceStationId = 0;
      },
      response);
}

bool Base::ReadGLL(KorvaIO::ValueResponse<Formats::GLLMessage>& response)
{
  return SafeCall(
      [&] {
        std::string raw = readSentence(Formats::GLL, "GLL");
        const NMEA_GNSS& e = *state().engine;
        auto& m = response.value;
        m.raw = raw;
        setClock(m.utcTime, e);
        // Taken from the engine's Nmea fields, where ReadGGA and ReadRMC use the Deg fields, so
        // the numbers are not directly comparable with theirs.
        m.longitude = e.longitudeNmea;
        m.latitude = e.latitudeNmea;
        m.longitudeDirection = e.lonHemisphere;
        m.latitudeDirection = e.latHemisphere;
        switch (e.statusChar) {
          case 'A': m.status = "DataValid"; break;
          case 'V': m.status = "DataNotValid"; break;
          // An unexpected letter does not fail the read; the caller sees it as "unknown".
          default: m.status = "unknown";
        }
        switch (e.modeChar) {
          case 'A': m.mode = "Autonomous"; break;
          case 'D': m.mode = "Differential"; break;
          case 'E': m.mode = "Estimated"; break;
          case 'M': m.mode = "ManualInput"; break;
          case 'S': m.mode = "Simulator"; break;
          case 'N': m.mode = "DataNotValid"; break;
          default: m.mode = "unknown";
        }
      },
      response);
}

bool Base::ReadRMC(KorvaIO::ValueResponse<Formats::RMCMessage>& response)
{
  return SafeCall(
      [&] {
        std::string raw = readSentence(Formats::RMC, "RMC");
        const NMEA_GNSS& e = *state().engine;
        auto& m = response.value;
        m.raw = raw;
        setClock(m.utcTime, e);
        m.utcTime.tm_mday = e.dateDay;
        // The sentence counts months from 1, std::tm from 0: March arrives as 3 and is stored as
        // 2.
        m.utcTime.tm_mon = e.dateMonth - 1;
        m.utcTime.tm_year = e.dateYear;
        m.longitude = e.longitudeDeg;
        m.latitude = e.latitudeDeg;
        m.longitudeDirection = e.lonHemisphere;
        m.latitudeDirection = e.latHemisphere;
        switch (e.statusChar) {
          case 'A': m.status = "Active"; break;
          // A void sentence is still a successful read, so callers must look at status before
          // using the position.
          case 'V': m.status = "Void"; break;
          default: m.status = "unknown";
        }
        m.speedOverGround = e.speedKnots;
        m.course = e.courseDeg;
        m.magneticVariation = e.magVariation;
      },
      response);
}

bool Base::ReadGSA(KorvaIO::ValueResponse<Formats::GSAMessage>& response)
{
  return SafeCall(
      [&] {
        std::string raw = readSentence(Formats::GSA, "GSA");
        const NMEA_GNSS& e = *state().engine;
        auto& m = response.value;
        m.raw = raw;
        // The same engine field as in ReadGLL with another meaning: 'A' is Automatic here and
        // Autonomous there, depending on the sentence parsed last.
        switch (e.modeChar) {
          case 'A': m.selectionMode = "Automatic"; break;
          case 'M': m.selectionMode = "Manual"; break;
          default: m.selectionMode = "unknown";
        }
        switch (e.fixType3d) {
          case 1: m.fixType = "NoFix"; break;
          case 2: m.fixType = "2D"; break;
          case 3: m.fixType = "3D"; break;
          default: m.fixType = "unknown";
        }
        // The caller may reuse a response, and without clearing the satellites would pile up over
        // reads.
        m.prnNumbers.clear();
        // Zero marks an empty slot: 5, 12, 0, 0 yields 5 and 12.
        for (uint8_t prn : e.satellitePrn)
          if (prn != 0) m.prnNumbers.push_back(prn);
        m.pdop = e.pdop;
        m.hdop = e.hdop;
        m.vdop = e.vdop;
      },
      response);
}

bool Base::StartEchoAsync(KorvaIO::VoidResponse& response)
{
  return SafeCall(
      [&] {
        // Called only for its exception, so an uninitialised receiver starts no thread.
        state();
        // The detached thread holds its own reference, so the record outlives this object if
        // needed; the port name is copied for the same reason.
        std::shared_ptr<Resources> record = Resources::_instances[resource_index];
        // Sets the flag and reads the old value in one atomic step, so of two callers only one
        // starts a thread; the other still gets success.
        if (record->echoing.exchange(true)) return;
        const std::string port = config->settings.port;
        std::cout << "Start echoing " << port << std::endl;
        std::thread([record, port] {
          while (record->echoing) {
            char c = record->engine->readOneChar();
            // A zero character means nothing was available.
            if (c != 0) {
              std::fputc(c, stdout);
              if (c == '\n') std::fflush(stdout);
            } else {
              // Shows a partial line as soon as the input pauses, as the flush above happens only
              // at a line end.
              std::fflush(stdout);
              record->engine->waitForInput(20);
            }
          }
          std::cout << "Stopped echoing " << port << std::endl;
        }).detach();
      },
      response);
}

bool Base::StopEcho(KorvaIO::VoidResponse& response)
{
  // Only clears the flag and does not wait: the thread ends when it next tests it, so a little
  // output may follow this call.
  return SafeCall([&] { state().echoing = false; }, response);
}

}  // namespace KorvaIO::GNSS
