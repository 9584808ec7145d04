/*
 * Creates camera devices from plugin libraries by looking up a C function named after the device
 * and calling it. If the lookup fails, the caller still gets a device, one whose calls fail with
 * the reason, so the error surfaces through the usual responses.
 */
#include "CAM/Plugin.hpp"

#include "Core/Plugin.hpp"

namespace KorvaIO::CAM {

namespace {

class MissingPlugin : public Base {
 public:
  explicit MissingPlugin(std::string why) : why_("ERROR: " + std::move(why)) {}
  bool Init(const KorvaIO::ConfigBase&, KorvaIO::VoidResponse& response) override { return Fail(response); }
  bool Ping(KorvaIO::VoidResponse& response) override { return Fail(response); }
  bool ReadFrame(KorvaIO::VecResponse<unsigned char>& response) override {
    // Clears bytes from an earlier read, so a failed call cannot pass off an old frame.
    response.value.clear();
    return Fail(response);
  }

 private:
  bool Fail(KorvaIO::ResponseBase& response) {
    response.timestamp = std::chrono::system_clock::now();
    response.success = false;
    response.message = why_;
    return false;
  }
  std::string why_;
};

}  // namespace

std::unique_ptr<Base> CreatePluginDevice(const std::string& library, const std::string& device,
                                         const std::string& package) {
  std::string error;
  const std::string symbol = "korvaio_cam_create_" + device;
  void* make = KorvaIO::Detail::PluginSymbol(library, symbol.c_str(), error);
  if (!make) {
    if (!package.empty()) error += "; the " + device + " camera needs the package " + package;
    return std::make_unique<MissingPlugin>(error);
  }
  // The function takes no arguments and returns a new device, which the unique_ptr owns from here
  // on.
  return std::unique_ptr<Base>(reinterpret_cast<Base* (*)()>(make)());
}

}  // namespace KorvaIO::CAM
