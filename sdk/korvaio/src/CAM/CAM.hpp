// The CAM family: its base, its devices and its device factory (header-level, compiled into
// each program that creates CAM devices). A device's header is picked up from its folder
// CAM/devices/<Device>/<Device>.hpp; an id whose device is not part of this build is left
// unregistered, so Create returns an empty pointer for it.
#pragma once

#include <memory>

#include "Core/Factory.hpp"
#include "CAM/Base.hpp"

#if __has_include("CAM/devices/GenericOpenCV/GenericOpenCV.hpp")
#include "CAM/devices/GenericOpenCV/GenericOpenCV.hpp"
#define KORVAIO_CAM_HAS_GENERICOPENCV 1
#endif
#if __has_include("CAM/devices/GenericV4L2/GenericV4L2.hpp")
#include "CAM/devices/GenericV4L2/GenericV4L2.hpp"
#define KORVAIO_CAM_HAS_GENERICV4L2 1
#endif

namespace KorvaIO::CAM {

enum class Devices : unsigned char {
  GenericOpenCV = 0,
  GenericV4L2 = 1
};

using MakerBase = KorvaIO::Detail::MakerBaseOf<Base>;
template <typename T>
using Maker = KorvaIO::Detail::MakerOf<Base, T>;

class Factory : public KorvaIO::Detail::FactoryOf<Base, Devices> {
 public:
  Factory() {
#ifdef KORVAIO_CAM_HAS_GENERICOPENCV
    Register<static_cast<unsigned char>(Devices::GenericOpenCV), GenericOpenCV>();
#endif
#ifdef KORVAIO_CAM_HAS_GENERICV4L2
    Register<static_cast<unsigned char>(Devices::GenericV4L2), GenericV4L2>();
#endif
  }
};

}  // namespace KorvaIO::CAM
