// The V4L2 camera probes: streaming (frame rate, frame files, the picture-control sweep) and the
// ping. The OpenCV probes are in camera_opencv.cpp: only they link OpenCV.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CAM/CAM.hpp"
#include "camera_tool.hpp"
#include "korva/probe/probe.hpp"

namespace {

namespace probe = korva::probe;
using KorvaIO::CAM::GenericV4L2;

enum class Tool { V4l2Read, V4l2Settings, V4l2Ping };

using Row = probe::camera::Row<Tool>;

// The 5 in the two streaming rows matches v4l2Read, which takes argv[1] to argv[5]; the ping takes
// no argument.
constexpr Row kRows[] = {
    {"probe_cam_v4l2_read", Tool::V4l2Read, "Pinging GenericV4L2 CAM @ /dev/video0", 5,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <pixel_format> <memory_mode>\n"
     "Example: ./probe_cam_v4l2_read 0 640 480 0"},
    {"probe_cam_v4l2_settings", Tool::V4l2Settings, "Pinging GenericV4L2 CAM @ /dev/video0", 5,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <pixel_format> <memory_mode>\n"
     "Example: ./probe_cam_v4l2_settings 0 640 480 0"},
    {"probe_cam_v4l2_ping", Tool::V4l2Ping, "Pinging GenericV4L2 CAM @ /dev/video0", 0, ""},
};
// Chosen once, before main runs; main picks the function by its tool and v4l2Read uses it to tell
// the two streaming tools apart.
const Row& kRow = probe::select(kRows);

// A decimal number converted to an unsigned integer; one that no unsigned holds is refused.
std::uint32_t unsignedArg(const char* text) {
  const double v = probe::numberOrExit<double>(text);
  // Written as !(v >= 0.0) so that NaN, for which every such comparison is false, is refused too.
  // 4294967296 is 2^32, the first value that does not fit. The test has to precede the cast,
  // because converting a double outside the range is undefined. A fraction is cut off: 640.9 gives
  // 640.
  if (!(v >= 0.0) || v >= 4294967296.0) probe::notANumber(text);
  return static_cast<std::uint32_t>(v);
}

// Replaces an existing file. A file that could not be opened also fails the write, so the one
// check at the end covers both; the error is printed and the caller goes on.
void writeBytes(const std::string& file, const std::vector<unsigned char>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::cerr << "Could not write " << file << std::endl;
}

// The picture controls in the order they are applied, with the library's setting of each.
struct Sweep {
  // value[i] belongs to kSettings[i], so the two arrays must keep the same order, as must the
  // labels in fileName.
  double value[5] = {0.5, 0.5, 0.5, 0.5, 0.5};  // brightness, saturation, contrast, gamma, white balance
  static constexpr KorvaIO::CAM::Setting kSettings[5] = {
      KorvaIO::CAM::Setting::BRIGHTNESS, KorvaIO::CAM::Setting::SATURATION, KorvaIO::CAM::Setting::CONTRAST,
      KorvaIO::CAM::Setting::GAMMA, KorvaIO::CAM::Setting::WHITE_BALANCE_TEMPERATURE};

  // After `frames` frames one control runs from 0 to 0.9 for 1000 frames, the others stay at 0.5.
  explicit Sweep(std::int32_t frames) { value[(frames / 1000) % 5] = (frames % 1000) / 1000.0; }

  std::string fileName() const {
    // At frame 2300 the name is br_0.5-sa_0.5-co_0.3-ga_0.5-wb_0.5.jpg. The values repeat every
    // 5000 frames, so a later round writes over the files of an earlier one.
    char name[96];
    std::snprintf(name, sizeof name, "br_%.1f-sa_%.1f-co_%.1f-ga_%.1f-wb_%.1f.jpg", value[0], value[1], value[2],
                  value[3], value[4]);
    return name;
  }
};

int v4l2Read(char** argv) {
  KorvaIO::CAM::Factory factory;
  auto cam = probe::create<GenericV4L2>(factory, KorvaIO::CAM::Devices::GenericV4L2);
  auto config = KorvaIO::CAM::GenericV4L2_Config::Default();
  config.video_port = probe::numberOrExit<std::int32_t>(argv[1]);
  config.width = static_cast<std::int32_t>(unsignedArg(argv[2]));
  config.height = static_cast<std::int32_t>(unsignedArg(argv[3]));
  config.pixel_format = static_cast<std::uint8_t>(unsignedArg(argv[4]));
  config.memory_mode = static_cast<std::uint8_t>(unsignedArg(argv[5]));
  KorvaIO::VoidResponse response;
  if (!cam->Init(config, response)) probe::fail(response, "ERROR initializing camera: ");

  const bool sweep = kRow.tool == Tool::V4l2Settings;
  KorvaIO::VecResponse<unsigned char> frame{};
  probe::RateReport rate(100);
  for (;;) {
    // Runs before the read, so it reports the frame from the previous turn of the loop; before the
    // first read that frame is empty and its size is 0.
    if (rate.pass()) {
      std::cout << (sweep ? " data size: " : " | data size: ") << frame.value.size()
                << " approx. frequency [Hz]: " << rate.frequency() << std::endl;
      if (!sweep) {
        writeBytes("frame_v4l2.jpg", frame.value);
      } else {
        // Count 2300 picks index 2, contrast, and sets it to 0.3 with the other four at 0.5; from
        // 5000 on the sweep starts again at brightness.
        const Sweep s(rate.count());
        const std::string name = s.fileName();
        std::cout << "New frame settings " << name << std::flush;
        for (int i = 0; i < 5; ++i) {
          if (!cam->ChangeSetting(Sweep::kSettings[i], s.value[i], response)) {
            std::cout << "Couldn't change cam property: " << response.message << std::endl;
            // The controls after a refused one are not set on this turn; the frame is still
            // written below.
            break;
          }
        }
        writeBytes(name, frame.value);
      }
    }
    // A failed read is the way out of this loop, which has no frame limit.
    if (!cam->ReadFrame(frame)) {
      std::cout << "Error reading image: " << frame.message << std::endl;
      return 0;
    }
  }
}

int ping() {
  KorvaIO::CAM::Factory factory;
  KorvaIO::VoidResponse response;
  auto cam = probe::create<GenericV4L2>(factory, KorvaIO::CAM::Devices::GenericV4L2);
  // Init comes before the ping and uses the default configuration, as this tool takes no settings
  // from the command line.
  if (!cam->Init(KorvaIO::CAM::GenericV4L2_Config::Default(), response)) {
    probe::fail(response, "ERROR initializing camera: ");
  }
  if (!cam->Ping(response)) probe::fail(response, "ERROR pinging camera: ");
  std::cout << "Ping was successful!" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: v4l2Read reads argv without checking argc itself.
  if (!probe::camera::started(kRow, argc)) return 1;
  switch (kRow.tool) {
    case Tool::V4l2Read:
    case Tool::V4l2Settings:
      return v4l2Read(argv);
    case Tool::V4l2Ping:
      return ping();
  }
  // Each Tool value returns from the switch, so this is reached only by a value outside the enum.
  return probe::kFailureStatus;
}
