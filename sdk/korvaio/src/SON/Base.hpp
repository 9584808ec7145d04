/*
 * Declares the interface of a distance sensor: the common device base plus ReadDistance.
 */
#pragma once

#include "Core/Device.hpp"

namespace KorvaIO::SON {

class ConfigBase : public KorvaIO::ConfigBase {};

class Base : public KorvaIO::Base {
 public:
  virtual bool ReadDistance(KorvaIO::ValueResponse<float>& response) = 0;
};

}  // namespace KorvaIO::SON
