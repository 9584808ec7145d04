// The SON family: its base, its devices and its device factory (header-level, compiled into
// each program that creates SON devices). A device's header is picked up from its folder
// SON/devices/<Device>/<Device>.hpp; an id whose device is not part of this build is left
// unregistered, so Create returns an empty pointer for it.
#pragma once

#include <memory>

#include "Core/Factory.hpp"
#include "SON/Base.hpp"

#if __has_include("SON/devices/RCWL1005/RCWL1005.hpp")
#include "SON/devices/RCWL1005/RCWL1005.hpp"
#define KORVAIO_SON_HAS_RCWL1005 1
#endif

namespace KorvaIO::SON {

enum class Devices : unsigned char {
  RCWL1005 = 0
};

using MakerBase = KorvaIO::Detail::MakerBaseOf<Base>;
template <typename T>
using Maker = KorvaIO::Detail::MakerOf<Base, T>;

class Factory : public KorvaIO::Detail::FactoryOf<Base, Devices> {
 public:
  Factory() {
#ifdef KORVAIO_SON_HAS_RCWL1005
    Register<static_cast<unsigned char>(Devices::RCWL1005), RCWL1005>();
#endif
  }
};

}  // namespace KorvaIO::SON
