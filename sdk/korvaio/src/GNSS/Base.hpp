// What the GNSS receivers share: sentence-selection flags and message records, the receiver
// configuration, the per-receiver state and the family base with its common operations.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Device.hpp"
#include "GNSS/NMEA_GNSS.hpp"

namespace KorvaIO::GNSS {

namespace Formats {

// Flags; ALL stands for every sentence by itself and is not the union of the others.
enum MessageFormat { GLL = 1, RMC = 2, GGA = 4, GSA = 8, ALL = 16 };

inline MessageFormat operator|(MessageFormat a, MessageFormat b)
{
  return static_cast<MessageFormat>(static_cast<int>(a) | static_cast<int>(b));
}

struct GGAMessage {
  std::string raw;
  std::string messageId = "$G*GGA";
  std::tm utcTime{};
  float latitude = 0;
  char latitudeDirection = 0;
  float longitude = 0;
  char longitudeDirection = 0;
  int fixQuality = 0;
  uint8_t satellites = 0;
  float hdop = 0;
  float orthometricHeight = 0;
  std::string orthometricHeightUnit;
  float geoidHeight = 0;
  std::string geoidHeightUnit;
  int64_t differentialAge = 0;
  int referenceStationId = 0;
};

struct GLLMessage {
  std::string raw;
  std::string messageId = "$G*GLL";
  float latitude = 0;
  char latitudeDirection = 0;
  float longitude = 0;
  char longitudeDirection = 0;
  std::tm utcTime{};
  std::string status;
  std::string mode;
};

struct RMCMessage {
  std::string raw;
  std::string messageId = "$G*RMC";
  std::tm utcTime{};
  std::string status;
  char longitudeDirection = 0;
  float longitude = 0;
  char latitudeDirection = 0;
  float latitude = 0;
  float speedOverGround = 0;
  float course = 0;
  float magneticVariation = 0;
};

struct GSAMessage {
  std::string raw;
  std::string messageId = "$G*GSA";
  std::string selectionMode;
  std::string fixType;
  std::vector<uint8_t> prnNumbers;
  float pdop = 0;
  float hdop = 0;
  float vdop = 0;
};

}  // namespace Formats

struct DeviceSettings {
  std::string port;
  uint32_t baudRate = 0;        // the rate Init opens the port at
  uint32_t targetBaudRate = 0;  // the rate the receiver is switched to (ErinomeI)
};

class Config : public KorvaIO::ConfigBase {
 public:
  DeviceSettings settings;
  int updateRateHz = 1;
  Formats::MessageFormat formats = Formats::MessageFormat(0);
  uint16_t waitLimit = 1000;  // complete lines a read may let pass while waiting
};

struct Resources {
  std::shared_ptr<NMEA_GNSS> engine;
  int fd = -1;
  struct termios tty {};
  Formats::MessageFormat formats = Formats::MessageFormat(0);
  std::atomic<bool> echoing{false};
  // Sentences kept by SkipToNewest, or passed by a read waiting for another type, by format
  // flag, each taken by the next read of its type.
  std::map<int, std::string> newest;

  static std::vector<std::shared_ptr<Resources>> _instances;
};

class Base : public KorvaIO::Base {
 public:
  virtual bool SetReadFormat(Formats::MessageFormat format, KorvaIO::VoidResponse& response) = 0;
  virtual bool IsFixed(KorvaIO::ValueResponse<bool>& response);
  virtual bool Pause(bool pause, KorvaIO::VoidResponse& response);
  virtual bool ReadGGA(KorvaIO::ValueResponse<Formats::GGAMessage>& response);
  virtual bool ReadGLL(KorvaIO::ValueResponse<Formats::GLLMessage>& response);
  virtual bool ReadRMC(KorvaIO::ValueResponse<Formats::RMCMessage>& response);
  virtual bool ReadGSA(KorvaIO::ValueResponse<Formats::GSAMessage>& response);
  // For a caller that reads less often than the receiver sends: takes every complete line
  // waiting and keeps the newest valid sentence of each enabled type, which the next read of
  // that type returns instead of waiting. Older ones are dropped. The value is how many types
  // it kept a sentence of.
  // It spends at most kSkipLimitMs on it.
  virtual bool SkipToNewest(KorvaIO::ValueResponse<int>& response);
  static constexpr int kSkipLimitMs = 500;
  virtual bool StartEchoAsync(KorvaIO::VoidResponse& response);
  virtual bool StopEcho(KorvaIO::VoidResponse& response);
  virtual bool GetLatestSentence(KorvaIO::ValueResponse<std::string>& response);
  virtual bool IsAwake(KorvaIO::ValueResponse<bool>& response);
  virtual bool StandBy(KorvaIO::ValueResponse<bool>& response);
  virtual bool WakeUp(KorvaIO::ValueResponse<bool>& response);

  std::shared_ptr<KorvaIO::GNSS::Config> config;

 protected:
  // The state of a receiver whose Init succeeded; throws "not initialised" otherwise.
  Resources& state();
  // Opens and configures the port, creates the receiver's record and engine (steps shared by
  // both receivers' Init).
  template <typename Engine>
  Resources& openPort(const KorvaIO::ConfigBase& cfg, speed_t speed);
  void markInitialised(bool ok) { initialised_ = ok; }

 private:
  Resources& openPortRecord(const KorvaIO::ConfigBase& cfg, speed_t speed);
  // Waits for sentence `name` and parses it; returns the matching line.
  std::string readSentence(Formats::MessageFormat flag, const char* name);
  bool initialised_ = false;
};

template <typename Engine>
Resources& Base::openPort(const KorvaIO::ConfigBase& cfg, speed_t speed)
{
  Resources& res = openPortRecord(cfg, speed);
  res.engine = std::make_shared<Engine>(res.fd);
  struct timespec pauseTime {0, 10 * 1000 * 1000};
  nanosleep(&pauseTime, nullptr);
  return res;
}

}  // namespace KorvaIO::GNSS
