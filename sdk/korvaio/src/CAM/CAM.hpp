// The CAM family: its base, its devices and its device factory (header-level, compiled into
// each program that creates CAM devices). A device's header is picked up from its folder
// CAM/devices/<Device>/<Device>.hpp; an id whose device is not part of this build is left
// unregistered, so Create returns an empty pointer for it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Core/Factory.hpp"
#include "CAM/Base.hpp"

#include "CAM/Plugin.hpp"
// The OpenCV camera lives in the plugin libKorvaIO_opencv.so (loaded on first Create; Debian
// package korva-opencv), so that programs and boards without such a camera never load OpenCV. Programs that use the class by name include
// "CAM/devices/GenericOpenCV/GenericOpenCV.hpp" and link KorvaIO_opencv.
#if __has_include("CAM/devices/GenericOpenCV/GenericOpenCV.hpp")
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

class PluginMaker : public MakerBase {
 public:
  PluginMaker(std::string library, std::string device, std::string package)
      : library_(std::move(library)), device_(std::move(device)), package_(std::move(package)) {}
  std::unique_ptr<Base> Create() override { return CreatePluginDevice(library_, device_, package_); }

 private:
  std::string library_;
  std::string device_;
  std::string package_;
};

class Factory : public KorvaIO::Detail::FactoryOf<Base, Devices> {
 public:
  Factory() {
#ifdef KORVAIO_CAM_HAS_GENERICOPENCV
    Register(static_cast<unsigned char>(Devices::GenericOpenCV),
             std::make_unique<PluginMaker>("KorvaIO_opencv", "GenericOpenCV", "korva-opencv"));
#endif
#ifdef KORVAIO_CAM_HAS_GENERICV4L2
    Register<static_cast<unsigned char>(Devices::GenericV4L2), GenericV4L2>();
#endif
  }
};

}  // namespace KorvaIO::CAM
