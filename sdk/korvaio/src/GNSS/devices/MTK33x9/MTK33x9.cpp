/*
 * Drives a GNSS receiver with PMTK command sentences over a serial port fixed at 9600 baud. Init()
 * opens the port, sends the output selection and the update rate, lets the engine run and marks
 * the object initialised; later operations reach the engine through state(). The device class
 * handles standby and the receiver's logger, whose status reply it splits into loggerStatus.
 */
#include "GNSS/devices/MTK33x9/MTK33x9.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "Util/Func.hpp"

using KorvaIO::Util::Func::SafeCall;

bool MTK33x9_device::startLogger()
{
  sendCommand("$PMTK185,0*22");
  lastNMEA();
  // Starting and stopping await the same acknowledgement, so the reply alone does not tell which
  // of the two was carried out.
  return waitForSentence("$PMTK001,185,3*3C", 10, false);
}

bool MTK33x9_device::stopLogger()
{
  sendCommand("$PMTK185,1*23");
  lastNMEA();
  return waitForSentence("$PMTK001,185,3*3C", 10, false);
}

bool MTK33x9_device::readLoggerStatus()
{
  sendCommand("$PMTK183*38");
  // Without a reply in time, loggerStatus keeps its earlier contents.
  if (!waitForSentence("$PMTKLOG", 10, false)) return false;
  char line[kLineSize];
  copyLastLine(line);
  parseLoggerStatus(line);
  return true;
}

void MTK33x9_device::parseLoggerStatus(const char* reply)
{
  uint16_t values[10];
  // 65535 marks a field the reply did not have, which shows as 255 in the 8-bit members. A field
  // that is present but empty becomes 0 instead. A null reply or one without a comma leaves all
  // ten marked.
  for (auto& v : values) v = 65535;
  const char* p = reply == nullptr ? nullptr : std::strchr(reply, ',');
  int field = 0;
  if (p != nullptr) {
    ++p;
    values[0] = 0;
    for (; *p != '\0' && *p != '*' && *p != '\r' && *p != '\n'; ++p) {
      if (*p == ',') {
        // Anything after the tenth field is ignored, which keeps the index inside the array.
        if (++field >= 10) break;
        values[field] = 0;
      } else if (*p >= '0' && *p <= '9') {
        values[field] = static_cast<uint16_t>(values[field] * 10 + (*p - '0'));
      } else {
        // A character that is not a digit replaces the value with its code, which the mode
        // conversion below relies on.
        values[field] = static_cast<uint16_t>(static_cast<unsigned char>(*p));
      }
    }
  }
  uint16_t mode = values[2];
  // Turns a letter into its hexadecimal value: 'b' has code 98 and gives 11.
  if (mode >= 'a' && mode <= 'z') mode = static_cast<uint16_t>(mode - 87);
  loggerStatus.serial = values[0];
  loggerStatus.type = static_cast<uint8_t>(values[1]);
  loggerStatus.mode = static_cast<uint8_t>(mode);
  loggerStatus.content = static_cast<uint8_t>(values[3]);
  loggerStatus.interval = static_cast<uint8_t>(values[4]);
  loggerStatus.distance = static_cast<uint8_t>(values[5]);
  loggerStatus.speed = static_cast<uint8_t>(values[6]);
  loggerStatus.active = values[7] == 0;
  loggerStatus.records = values[8];
  loggerStatus.percent = static_cast<uint8_t>(values[9]);
}

bool MTK33x9_device::standby()
{
  if (inStandby) return false;
  inStandby = true;
  sendCommand("$PMTK161,0*28");
  // Reports only that the command was sent; unlike wakeup(), no answer is awaited.
  return true;
}

bool MTK33x9_device::wakeup()
{
  if (!inStandby) return false;
  inStandby = false;
  // Sends an empty command, and success rests on the start-up sentence awaited next.
  sendCommand("");
  return waitForSentence("$PMTK010,002*2D", 10, false);
}

namespace KorvaIO::GNSS {

Config MTK33x9::DefaultConfig()
{
  Config c;
  c.settings.port = "/dev/ttySTM1";
  c.settings.baudRate = 9600;
  c.settings.targetBaudRate = 9600;
  c.updateRateHz = 5;
  c.formats = Formats::GGA | Formats::RMC;
  c.waitLimit = 1000;
  return c;
}

bool MTK33x9::Init(const KorvaIO::ConfigBase& cfg, KorvaIO::VoidResponse& response)
{
  return SafeCall(
      [&] {
        // This receiver always runs at 9600 baud, whatever the configuration says.
        Resources& res = openPort<MTK33x9_device>(cfg, B9600);
        res.engine->sendCommand("$PMTK314,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*29");
        // The second number is the interval in milliseconds, 1000 / rate, so 5 Hz gives 200. For
        // other rates nothing is sent and the receiver keeps its current one.
        switch (config->updateRateHz) {
          case 1: res.engine->sendCommand("$PMTK220,1000*1F"); break;
          case 5: res.engine->sendCommand("$PMTK220,200*2C"); break;
          case 10: res.engine->sendCommand("$PMTK220,100*2F"); break;
          default: break;
        }
        res.engine->pause(false);
        // Marked last, so an exception in an earlier step leaves the object unmarked. The commands
        // above use res directly and do not need the mark.
        markInitialised(true);
      },
      response);
}

bool MTK33x9::Ping(KorvaIO::VoidResponse& response)
{
  return SafeCall([&] { state().engine->sendCommand("$PMTK605*31"); }, response);
}

bool MTK33x9::SetReadFormat(Formats::MessageFormat format, KorvaIO::VoidResponse& response)
{
  return SafeCall(
      [&] {
        Resources& res = state();
        const bool all = (format & Formats::ALL) != 0;
        // Output switches in the sentence's order: GLL, RMC, VTG, GGA, GSA, GSV.
        const bool on[6] = {all || (format & Formats::GLL) != 0, all || (format & Formats::RMC) != 0,
                            false, all || (format & Formats::GGA) != 0,
                            all || (format & Formats::GSA) != 0, false};
        std::string body = "PMTK314,";
        for (bool s : on) body += s ? "1," : "0,";
        // Six switches and these thirteen zeros make nineteen fields, as many as in the sentence
        // Init() sends.
        body += "0,0,0,0,0,0,0,0,0,0,0,0,0";
        unsigned char sum = 0;
        // The body varies with the format, so its checksum is worked out here, over the text
        // between '$' and '*'.
        for (char c : body) sum ^= static_cast<unsigned char>(c);
        char checksum[4];
        std::snprintf(checksum, sizeof(checksum), "%02X", sum);
        res.engine->sendCommand("$" + body + "*" + checksum);
        res.formats = format;
      },
      response);
}

}  // namespace KorvaIO::GNSS
