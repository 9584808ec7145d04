// Roots of the device and configuration trees.
#pragma once

#include <cstdint>

#include "Core/Response.hpp"

namespace KorvaIO {

class ConfigBase {
 public:
  virtual ~ConfigBase() = default;
};

class Base {
 public:
  virtual bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) = 0;
  virtual bool Ping(KorvaIO::VoidResponse& response) = 0;
  virtual ~Base() {}

  // Position of this device's state in its class's resource vector (classes without one keep 0).
  uint16_t resource_index = 0;
};

}  // namespace KorvaIO
