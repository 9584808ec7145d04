/*
 * Declares the interface through which IMU devices hand back readings: data goes into the caller's
 * response, success into the bool.
 */
#pragma once

#include "Core/Device.hpp"

namespace KorvaIO::IMU {

class ConfigBase : public KorvaIO::ConfigBase {};

class Base : public KorvaIO::Base {
 public:
  virtual bool ReadTemperature(KorvaIO::ValueResponse<float>& response) = 0;
  virtual bool ReadAccel(KorvaIO::FloatVec3Response& response) = 0;
  virtual bool ReadGyro(KorvaIO::FloatVec3Response& response) = 0;
};

}  // namespace KorvaIO::IMU
