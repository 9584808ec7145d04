// RCWL-1005 ultrasonic range sensor on a serial port; it sends 7-byte distance frames itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SON/Base.hpp"
#include "Util/UART.hpp"

struct RCWL1005_Resources {
  std::shared_ptr<KorvaIO::Util::UART> uart;
  uint8_t ping_request = 0xF1;
  uint8_t ping_reply[16] = {};
};

namespace KorvaIO::SON {

struct RCWL1005_DeviceSettings {
  std::string port;
};

class RCWL1005_Config : public KorvaIO::SON::ConfigBase {
 public:
  RCWL1005_DeviceSettings settings;
  uint32_t ping_wait_ms = 50;
  int32_t temperature_c = 20;
  uint16_t read_timeout_ms = 100;  // longest wait of one read; becomes VTIME

  static RCWL1005_Config Default();
};

extern std::vector<std::shared_ptr<RCWL1005_Resources>> _rcwl1005_resources;

class RCWL1005 : public KorvaIO::SON::Base {
 public:
  static constexpr std::size_t kFrameSize = 7;
  // ReadDistance gives up when no valid frame came within this long.
  static constexpr int kReadLimitMs = 1000;

  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  bool Ping(KorvaIO::VoidResponse& response) override;
  ~RCWL1005() override {}
  bool ReadDistance(KorvaIO::ValueResponse<float>& response) override;
  // For a caller that reads less often than the sensor sends: takes every frame waiting and
  // gives the newest valid one; with none waiting, the first one to come, as ReadDistance.
  bool ReadNewestDistance(KorvaIO::ValueResponse<float>& response);

  uint8_t calculate_checksum(const std::vector<unsigned char>& frame);
  bool parse_frame(const std::vector<unsigned char>& frame, uint16_t& distance, uint8_t& checksum);
  // Looks for the first valid frame at the start of buffer, dropping bytes before a header and
  // whole frames with a bad checksum (reported on standard output). True with the distance
  // when one was found; the bytes examined are removed either way.
  bool scan_frames(std::vector<unsigned char>& buffer, uint16_t& distance);

  std::shared_ptr<RCWL1005_Config> config;

 private:
  RCWL1005_Resources& state();
  // Reads until buffer holds a valid frame or the read limit has passed (then throws).
  uint16_t waitForFrame(int fd, std::vector<unsigned char>& buffer);
  bool initialised_ = false;
};

}  // namespace KorvaIO::SON
