// GNSS receiver of the MTK33x9 kind, driven with its PMTK command sentences at 9600 baud.
#pragma once

#include "GNSS/Base.hpp"

// The engine with the receiver's own commands (logger, standby, wake-up).
class MTK33x9_device : public NMEA_GNSS {
 public:
  explicit MTK33x9_device(int fd) : NMEA_GNSS(fd) {}
  ~MTK33x9_device() override {}
  bool startLogger() override;
  bool stopLogger() override;
  bool readLoggerStatus() override;
  bool standby() override;
  bool wakeup() override;

  // Fills loggerStatus from a "$PMTKLOG" reply.
  void parseLoggerStatus(const char* reply);
};

namespace KorvaIO::GNSS {

class MTK33x9 : public Base {
 public:
  ~MTK33x9() override {}
  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  bool Ping(KorvaIO::VoidResponse& response) override;
  bool SetReadFormat(Formats::MessageFormat format, KorvaIO::VoidResponse& response) override;

  static Config DefaultConfig();
};

}  // namespace KorvaIO::GNSS
