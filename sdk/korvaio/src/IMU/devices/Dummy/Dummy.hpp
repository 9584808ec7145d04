// A stand-in sensor without hardware: fixed readings, to exercise the IMU interfaces.
#pragma once

#include "IMU/Base.hpp"

namespace KorvaIO::IMU {

class Dummy_Config : public KorvaIO::IMU::ConfigBase {
 public:
  static Dummy_Config Default() { return Dummy_Config(); }
};

class Dummy : public KorvaIO::IMU::Base {
 public:
  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  // Fails on purpose: there is nothing to answer.
  bool Ping(KorvaIO::VoidResponse& response) override;
  ~Dummy() override {}
  bool ReadTemperature(KorvaIO::ValueResponse<float>& response) override;
  bool ReadAccel(KorvaIO::FloatVec3Response& response) override;
  bool ReadGyro(KorvaIO::FloatVec3Response& response) override;
};

}  // namespace KorvaIO::IMU
