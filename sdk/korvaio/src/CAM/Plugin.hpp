// CAM devices implemented in plugin libraries (see Core/Plugin.hpp).
#pragma once

#include <memory>
#include <string>

#include "CAM/Base.hpp"

namespace KorvaIO::CAM {

// A fresh device from the plugin lib<library>.so, made by its extern "C" function
// `korvaio_cam_create_<device>`. When the plugin cannot be loaded the device is a stand-in
// whose every call fails with a message naming the missing plugin and the package that brings
// it (boards install it only where such a camera is).
std::unique_ptr<Base> CreatePluginDevice(const std::string& library, const std::string& device,
                                         const std::string& package = "");

}  // namespace KorvaIO::CAM
