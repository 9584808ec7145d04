// The ENV family: its base, its devices and its device factory (header-level, compiled into
// each program that creates ENV devices). A device's header is picked up from its folder
// ENV/devices/<Device>/<Device>.hpp; an id whose device is not part of this build is left
// unregistered, so Create returns an empty pointer for it.
#pragma once

#include <memory>

#include "Core/Factory.hpp"
#include "ENV/Base.hpp"

#if __has_include("ENV/devices/BME680/BME680.hpp")
#include "ENV/devices/BME680/BME680.hpp"
#define KORVAIO_ENV_HAS_BME680 1
#endif

namespace KorvaIO::ENV {

enum class Devices : unsigned char {
  BME680 = 0
};

using MakerBase = KorvaIO::Detail::MakerBaseOf<Base>;
template <typename T>
using Maker = KorvaIO::Detail::MakerOf<Base, T>;

class Factory : public KorvaIO::Detail::FactoryOf<Base, Devices> {
 public:
  Factory() {
#ifdef KORVAIO_ENV_HAS_BME680
    Register<static_cast<unsigned char>(Devices::BME680), BME680>();
#endif
  }
};

}  // namespace KorvaIO::ENV
