// The GNSS family: its base, its devices and its device factory (header-level, compiled into
// each program that creates GNSS devices). A device's header is picked up from its folder
// GNSS/devices/<Device>/<Device>.hpp; an id whose device is not part of this build is left
// unregistered, so Create returns an empty pointer for it.
#pragma once

#include <memory>

#include "Core/Factory.hpp"
// GNSS::Base and GNSS::Config come with the receivers' base (GNSS/Base.hpp).
#if __has_include("GNSS/Base.hpp")
#include "GNSS/Base.hpp"

#if __has_include("GNSS/devices/MTK33x9/MTK33x9.hpp")
#include "GNSS/devices/MTK33x9/MTK33x9.hpp"
#define KORVAIO_GNSS_HAS_MTK33X9 1
#endif
#if __has_include("GNSS/devices/ErinomeI/ErinomeI.hpp")
#include "GNSS/devices/ErinomeI/ErinomeI.hpp"
#define KORVAIO_GNSS_HAS_ERINOMEI 1
#endif

namespace KorvaIO::GNSS {

enum class Devices : unsigned char {
  MTK33x9 = 0,
  ErinomeI = 1
};

using MakerBase = KorvaIO::Detail::MakerBaseOf<Base>;
template <typename T>
using Maker = KorvaIO::Detail::MakerOf<Base, T>;

class Factory : public KorvaIO::Detail::FactoryOf<Base, Devices> {
 public:
  Factory() {
#ifdef KORVAIO_GNSS_HAS_MTK33X9
    Register<static_cast<unsigned char>(Devices::MTK33x9), MTK33x9>();
#endif
#ifdef KORVAIO_GNSS_HAS_ERINOMEI
    Register<static_cast<unsigned char>(Devices::ErinomeI), ErinomeI>();
#endif
  }
};

}  // namespace KorvaIO::GNSS

#endif  // GNSS/Base.hpp
