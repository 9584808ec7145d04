// The ACT family: its base, its devices and its device factory (header-level, compiled into
// each program that creates ACT devices). A device's header is picked up from its folder
// ACT/devices/<Device>/<Device>.hpp; an id whose device is not part of this build is left
// unregistered, so Create returns an empty pointer for it.
#pragma once

#include <memory>

#include "Core/Factory.hpp"
#include "ACT/Base.hpp"

#if __has_include("ACT/devices/Servo/Servo.hpp")
#include "ACT/devices/Servo/Servo.hpp"
#define KORVAIO_ACT_HAS_SERVO 1
#endif

namespace KorvaIO::ACT {

enum class Devices : unsigned char {
  Servo = 0
};

using MakerBase = KorvaIO::Detail::MakerBaseOf<Base>;
template <typename T>
using Maker = KorvaIO::Detail::MakerOf<Base, T>;

class Factory : public KorvaIO::Detail::FactoryOf<Base, Devices> {
 public:
  Factory() {
#ifdef KORVAIO_ACT_HAS_SERVO
    Register<static_cast<unsigned char>(Devices::Servo), Servo>();
#endif
  }
};

}  // namespace KorvaIO::ACT
