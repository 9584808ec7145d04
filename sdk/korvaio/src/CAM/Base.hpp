/*
 * Gives camera devices a common base that adds reading a frame as bytes.
 */
#pragma once

#include "Core/Device.hpp"

namespace KorvaIO::CAM {

class ConfigBase : public KorvaIO::ConfigBase {};

class Base : public KorvaIO::Base {
 public:
  virtual bool ReadFrame(KorvaIO::VecResponse<unsigned char>& response) = 0;
};

}  // namespace KorvaIO::CAM
