/*
 * Pure virtual reads of climate values, so a caller can use a device through the family base and
 * gets results in a response it owns.
 */
#pragma once

#include "Core/Device.hpp"

namespace KorvaIO::ENV {

class ConfigBase : public KorvaIO::ConfigBase {};

class Base : public KorvaIO::Base {
 public:
  virtual bool ReadPressure(KorvaIO::ValueResponse<float>& response) = 0;
  virtual bool ReadTemperature(KorvaIO::ValueResponse<float>& response) = 0;
  virtual bool ReadHumidity(KorvaIO::ValueResponse<float>& response) = 0;
  // BME680 fills index 0 with temperature, 1 with pressure and 2 with humidity.
  virtual bool ReadTPH(KorvaIO::ArrayResponse<float, 3>& response) = 0;
};

}  // namespace KorvaIO::ENV
