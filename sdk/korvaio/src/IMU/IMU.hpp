// The IMU family: its base, its devices and its device factory (header-level, compiled into
// each program that creates IMU devices). A device's header is picked up from its folder
// IMU/devices/<Device>/<Device>.hpp; an id whose device is not part of this build is left
// unregistered, so Create returns an empty pointer for it.
#pragma once

#include <memory>

#include "Core/Factory.hpp"
#include "IMU/Base.hpp"

#if __has_include("IMU/devices/Dummy/Dummy.hpp")
#include "IMU/devices/Dummy/Dummy.hpp"
#define KORVAIO_IMU_HAS_DUMMY 1
#endif
#if __has_include("IMU/devices/BNO055/BNO055.hpp")
#include "IMU/devices/BNO055/BNO055.hpp"
#define KORVAIO_IMU_HAS_BNO055 1
#endif
#if __has_include("IMU/devices/BMI270/BMI270.hpp")
#include "IMU/devices/BMI270/BMI270.hpp"
#define KORVAIO_IMU_HAS_BMI270 1
#endif

namespace KorvaIO::IMU {

enum class Devices : unsigned char {
  Dummy = 0,
  BNO055 = 1,
  BMI270 = 2
};

using MakerBase = KorvaIO::Detail::MakerBaseOf<Base>;
template <typename T>
using Maker = KorvaIO::Detail::MakerOf<Base, T>;

class Factory : public KorvaIO::Detail::FactoryOf<Base, Devices> {
 public:
  Factory() {
#ifdef KORVAIO_IMU_HAS_DUMMY
    Register<static_cast<unsigned char>(Devices::Dummy), Dummy>();
#endif
#ifdef KORVAIO_IMU_HAS_BNO055
    Register<static_cast<unsigned char>(Devices::BNO055), BNO055>();
#endif
#ifdef KORVAIO_IMU_HAS_BMI270
    Register<static_cast<unsigned char>(Devices::BMI270), BMI270>();
#endif
  }
};

}  // namespace KorvaIO::IMU
