// The board's GNSS receiver, driven with its PSRF command sentences.
#pragma once

#include <string>
#include <vector>

#include "GNSS/Base.hpp"

// The engine with the receiver's own commands and message-rate sentences.
class ErinomeI_device : public NMEA_GNSS {
 public:
  explicit ErinomeI_device(int fd) : NMEA_GNSS(fd) {}
  ~ErinomeI_device() override {}
  bool startLogger() override;
  bool stopLogger() override;
  bool readLoggerStatus() override;
  bool standby() override;
  bool wakeup() override;

  // "$" + body + "*" + the body's checksum.
  std::string fullMessage(const std::string& body);
  void deactivateAllMessages(std::vector<int> keep);
  void activateMessageType(int type, int rateHz);

  // Message type numbers: 0 GGA, 1 GLL, 2 GSA, 4 RMC.
  static const std::vector<int> supportedMessageTypes;
};

namespace KorvaIO::GNSS {

class ErinomeI : public Base {
 public:
  ~ErinomeI() override {}
  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  bool Ping(KorvaIO::VoidResponse& response) override;
  bool SetReadFormat(Formats::MessageFormat format, KorvaIO::VoidResponse& response) override;

  // baud: a rate (9600) or its termios speed constant (B9600).
  bool ChangeBaudRate(unsigned int baud, KorvaIO::VoidResponse& response);
  bool GetSoftwareVersion(KorvaIO::ValueResponse<std::string>& response);
  bool FactoryReset(KorvaIO::VoidResponse& response);
  bool ColdStart(KorvaIO::VoidResponse& response);
  bool WarmStart(KorvaIO::VoidResponse& response);
  bool HotStart(KorvaIO::VoidResponse& response);

  static Config DefaultConfig();

 private:
  void changeBaud(Resources& res, unsigned int baud);
  void selectFormats(Resources& res, Formats::MessageFormat format);
};

}  // namespace KorvaIO::GNSS
