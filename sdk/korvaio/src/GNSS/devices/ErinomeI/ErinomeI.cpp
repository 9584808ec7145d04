/*
 * Drives a GNSS receiver by sending it PSRF command sentences over a serial port. Init() opens the
 * port, switches the baud rate if the target differs, selects the output sentences and only then
 * lets the engine run. Later operations fetch the open port through state(), so they depend on
 * that set-up, and they run inside SafeCall, with errors raised as exceptions. The device class
 * builds the sentences that set message rates, while the board class chooses message types and
 * keeps the port speed in step with the receiver.
 */
#include "GNSS/devices/ErinomeI/ErinomeI.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Util/Func.hpp"
#include "Util/UART.hpp"

using KorvaIO::Util::Func::SafeCall;

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Ties a plain rate to its termios constant and to the command that selects it. The checksum is
// part of the text, so a changed sentence needs a new one.
struct BaudSentence {
  unsigned int rate;
  unsigned int speed;
  const char* sentence;
};

const BaudSentence kBaudSentences[] = {
    {4800, B4800, "$PSRF100,1,4800,8,1,0*0E"},
    {9600, B9600, "$PSRF100,1,9600,8,1,0*0D"},
    {19200, B19200, "$PSRF100,1,19200,8,1,0*38"},
    {38400, B38400, "$PSRF100,1,38400,8,1,0*3D"},
    {57600, B57600, "$PSRF100,1,57600,8,1,0*36"},
    {115200, B115200, "$PSRF100,1,115200,8,1,0*05"},
    {230400, B230400, "$PSRF100,1,230400,8,1,0*07"},
    {460800, B460800, "$PSRF100,1,460800,8,1,0*08"},
    {921600, B921600, "$PSRF100,1,921600,8,1,0*0E"},
};

// The version text of one "$PSRF195" reply: after the name and its comma, up to '*'.
std::string versionPart(const char* line)
{
  std::string s(line);
  // "$PSRF195" and its comma take nine characters, so a line no longer than that has no version
  // and gives an empty string. "$PSRF195,ABC*5C" gives "ABC".
  if (s.size() <= 9) return std::string();
  s = s.substr(9);
  std::size_t end = s.find('*');
  if (end == std::string::npos) end = s.find_first_of("\r\n");
  return end == std::string::npos ? s : s.substr(0, end);
}

}  // namespace

const std::vector<int> ErinomeI_device::supportedMessageTypes = {0, 1, 2, 3, 4, 5, 7, 8, 9};

bool ErinomeI_device::startLogger() { throw std::runtime_error("Not implemented!"); }
bool ErinomeI_device::stopLogger() { throw std::runtime_error("Not implemented!"); }
bool ErinomeI_device::readLoggerStatus() { throw std::runtime_error("Not implemented!"); }

bool ErinomeI_device::standby()
{
  // False means either that the receiver was already in standby, with nothing sent, or that the
  // reply did not come. The flag is set before the wait, so it stays set in the second case too.
  if (inStandby) return false;
  inStandby = true;
  sendCommand("$PSRF117,16*0B");
  return waitForSentence("$PSRFGNSSTOP", 10, false);
}

bool ErinomeI_device::wakeup()
{
  if (!inStandby) return false;
  inStandby = false;
  // The same sentence as WarmStart() sends; here the start message is awaited as well.
  sendCommand("$PSRF101,0,0,0,0,0,0,12,2*16");
  return waitForSentence("$PSRFGNSSTART", 10, false);
}

std::string ErinomeI_device::fullMessage(const std::string& body)
{
  // The checksum is the exclusive-or of the body alone, as two uppercase hexadecimal digits:
  // "PSRF125" gives "$PSRF125*21".
  unsigned char sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char checksum[4];
  std::snprintf(checksum, sizeof(checksum), "%02X", sum);
  return "$" + body + "*" + checksum;
}

void ErinomeI_device::deactivateAllMessages(std::vector<int> keep)
{
  for (int type : supportedMessageTypes) {
    // Types in the keep list are switched on at rate 1 rather than left out: with 0 kept, type 0
    // gets "PSRF103,0,0,1,1" and type 1 gets "PSRF103,1,0,0,1".
    const bool kept = std::find(keep.begin(), keep.end(), type) != keep.end();
    sendCommand(fullMessage("PSRF103," + std::to_string(type) + ",0," + (kept ? "1" : "0") + ",1"));
    sleepMs(50);
  }
}

void ErinomeI_device::activateMessageType(int type, int rateHz)
{
  // Both checks come before sending, so an unsupported rate or type changes nothing on the
  // receiver.
  if (rateHz != 1 && rateHz != 5 && rateHz != 10) throw std::runtime_error("ERROR: Frequency is not supported");
  if (std::find(supportedMessageTypes.begin(), supportedMessageTypes.end(), type) == supportedMessageTypes.end())
    throw std::runtime_error("ERROR: Message type is not supported");
  const std::string t = std::to_string(type);
  std::string body;
  if (rateHz == 1)
    body = "PSRF103," + t + ",0,1,1";
  else if (rateHz == 5)
    body = "PSRF103," + t + ",6,0,1";
  else
    body = "PSRF103," + t + ",14,0,1";
  sendCommand(fullMessage(body));
  sleepMs(50);
}

namespace KorvaIO::GNSS {

Config ErinomeI::DefaultConfig()
{
  Config c;
  c.settings.port = "/dev/ttySTM1";
  c.settings.baudRate = 4800;
  // Equal to baudRate, so Init() sends no baud change with these defaults.
  c.settings.targetBaudRate = 4800;
  c.updateRateHz = 1;
  c.formats = Formats::GGA | Formats::RMC;
  c.waitLimit = 1000;
  return c;
}

bool ErinomeI::Init(const KorvaIO::ConfigBase& cfg, KorvaIO::VoidResponse& response)
{
  return SafeCall(
      [&] {
        // The cast is to a reference, so a configuration of another type throws std::bad_cast
        // before the port is opened.
        const auto& gnssConfig = dynamic_cast<const Config&>(cfg);
        const speed_t speed = KorvaIO::Util::UART::translateBaudRate(static_cast<int>(gnssConfig.settings.baudRate));
        Resources& res = openPort<ErinomeI_device>(cfg, speed);
        // The remaining steps are receiver operations themselves; a failure undoes the mark.
        markInitialised(true);
        try {
          // The baud change comes first, so that the format commands already travel at the new
          // speed.
          if (config->settings.baudRate != config->settings.targetBaudRate)
            changeBaud(res, KorvaIO::Util::UART::translateBaudRate(static_cast<int>(config->settings.targetBaudRate)));
          VoidResponse formatResponse;
          // SetReadFormat() has its own SafeCall and reports failure by its result, so it is
          // turned back into an exception here to reach the handler that removes the mark.
          if (!SetReadFormat(config->formats, formatResponse)) throw std::runtime_error(formatResponse.message);
          res.engine->pause(false);
        } catch (...) {
          markInitialised(false);
          throw;
        }
      },
      response);
}

bool ErinomeI::Ping(KorvaIO::VoidResponse& response)
{
  // Sends the version query without waiting for an answer, so success does not show that the
  // receiver replied.
  return SafeCall([&] { state().engine->sendCommand("$PSRF125*21"); }, response);
}

void ErinomeI::selectFormats(Resources& res, Formats::MessageFormat format)
{
  // Relies on Init() having opened the port with ErinomeI_device as the engine type.
  auto* engine = static_cast<ErinomeI_device*>(res.engine.get());
  std::vector<int> types;
  if (format == Formats::ALL) {
    types = {0, 1, 2, 4};
  } else {
    if (format & Formats::GGA) types.push_back(0);
    if (format & Formats::GLL) types.push_back(1);
    if (format & Formats::GSA) types.push_back(2);
    if (format & Formats::RMC) types.push_back(4);
  }
  // First silences the types not wanted, then gives each wanted one the configured rate. GGA with
  // RMC gives types 0 and 4.
  engine->deactivateAllMessages(types);
  for (int type : types) engine->activateMessageType(type, config->updateRateHz);
  res.formats = format;
}

bool ErinomeI::SetReadFormat(Formats::MessageFormat format, KorvaIO::VoidResponse& response)
{
  return SafeCall([&] { selectFormats(state(), format); }, response);
}

void ErinomeI::changeBaud(Resources& res, unsigned int baud)
{
  const BaudSentence* entry = nullptr;
  // Accepts a plain rate or a termios constant, because Init() passes a translated speed while
  // callers may pass 9600. An unknown value throws before anything is sent.
  for (const auto& e : kBaudSentences)
    if (e.rate == baud || e.speed == baud) entry = &e;
  if (entry == nullptr) {
    std::string text = "ERROR: Invalid baud rate. Support baud rates are: ";
    for (std::size_t i = 0; i < sizeof(kBaudSentences) / sizeof(kBaudSentences[0]); ++i)
      text += (i ? ", " : "") + std::to_string(kBaudSentences[i].rate);
    throw std::runtime_error(text);
  }
  // The command must leave at the old speed. The port follows only after the pause, because
  // TCSANOW applies the new speed at once and could garble characters still being sent.
  res.engine->sendCommand(entry->sentence);
  sleepMs(500);
  cfsetispeed(&res.tty, entry->speed);
  cfsetospeed(&res.tty, entry->speed);
  tcsetattr(res.fd, TCSANOW, &res.tty);
  sleepMs(100);
}

bool ErinomeI::ChangeBaudRate(unsigned int baud, KorvaIO::VoidResponse& response)
{
  return SafeCall([&] { changeBaud(state(), baud); }, response);
}

bool ErinomeI::GetSoftwareVersion(KorvaIO::ValueResponse<std::string>& response)
{
  return SafeCall(
      [&] {
        Resources& res = state();
        res.engine->sendCommand("$PSRF125*21");
        char first[NMEA_GNSS::kLineSize];
        char second[NMEA_GNSS::kLineSize];
        // One query is answered by two sentences of the same name. The first is copied before the
        // second wait, since copyLastLine() gives only the latest line. Each wait has its own
        // limit, so the call can take twice waitLimit.
        if (!res.engine->waitForSentence("$PSRF195", config->waitLimit, false))
          throw std::runtime_error("ERROR: Software version could not be obtained in time");
        res.engine->copyLastLine(first);
        if (!res.engine->waitForSentence("$PSRF195", config->waitLimit, false))
          throw std::runtime_error("ERROR: Software version could not be obtained in time");
        res.engine->copyLastLine(second);
        response.value = versionPart(first) + ", " + versionPart(second);
      },
      response);
}

bool ErinomeI::FactoryReset(KorvaIO::VoidResponse& response)
{
  return SafeCall([&] { state().engine->sendCommand("$PSRF132,17,0,0*0D"); }, response);
}

bool ErinomeI::ColdStart(KorvaIO::VoidResponse& response)
{
  // The three start commands differ only in their last number and its checksum: 4 for cold, 2 for
  // warm and 1 for hot. None waits for the restart.
  return SafeCall([&] { state().engine->sendCommand("$PSRF101,0,0,0,0,0,0,12,4*10"); }, response);
}

bool ErinomeI::WarmStart(KorvaIO::VoidResponse& response)
{
  return SafeCall([&] { state().engine->sendCommand("$PSRF101,0,0,0,0,0,0,12,2*16"); }, response);
}

bool ErinomeI::HotStart(KorvaIO::VoidResponse& response)
{
  return SafeCall([&] { state().engine->sendCommand("$PSRF101,0,0,0,0,0,0,12,1*15"); }, response);
}

}  // namespace KorvaIO::GNSS
