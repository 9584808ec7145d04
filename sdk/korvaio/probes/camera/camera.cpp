// The camera probes: V4L2 streaming (frame rate, frame files, the picture-control sweep) and
// OpenCV capture (frame rate, a capture property, frame files), and both pings.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "CAM/CAM.hpp"
#include "CAM/devices/GenericOpenCV/GenericOpenCV.hpp"
#include "korva/probe/probe.hpp"

namespace {

namespace probe = korva::probe;
using KorvaIO::CAM::GenericOpenCV;
using KorvaIO::CAM::GenericV4L2;

enum class Tool { V4l2Read, V4l2Settings, OpenCvRead, OpenCvSettings, V4l2Ping, OpenCvPing };

struct Row {
  const char* name;
  Tool tool;
  const char* first;
  int arguments;  // required argument count
  const char* usage;
};

constexpr Row kRows[] = {
    {"probe_cam_v4l2_read", Tool::V4l2Read, "Pinging GenericV4L2 CAM @ /dev/video0", 5,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <pixel_format> <memory_mode>\n"
     "Example: ./probe_cam_v4l2_read 0 640 480 0"},
    {"probe_cam_v4l2_settings", Tool::V4l2Settings, "Pinging GenericV4L2 CAM @ /dev/video0", 5,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <pixel_format> <memory_mode>\n"
     "Example: ./probe_cam_v4l2_settings 0 640 480 0"},
    {"probe_cam_opencv_read", Tool::OpenCvRead, "Pinging Generic CAM @ /dev/video0", 5,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <mode>\n"
     "Example: ./TestCAMGeneric 0 640 480 0 16"},
    {"probe_cam_opencv_settings", Tool::OpenCvSettings, "Pinging Generic CAM @ /dev/video0", 4,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <format>\n"
     "Example: ./TestCAMGeneric 0 640 480 0"},
    {"probe_cam_v4l2_ping", Tool::V4l2Ping, "Pinging GenericV4L2 CAM @ /dev/video0", 0, ""},
    {"probe_cam_opencv_ping", Tool::OpenCvPing, "Pinging GenericOpenCV CAM @ /dev/video0", 0, ""},
};
const Row& kRow = probe::select(kRows);

// A decimal number converted to an unsigned integer; one that no unsigned holds is refused.
std::uint32_t unsignedArg(const char* text) {
  const double v = probe::numberOrExit<double>(text);
  if (!(v >= 0.0) || v >= 4294967296.0) probe::notANumber(text);
  return static_cast<std::uint32_t>(v);
}

void writeBytes(const std::string& file, const std::vector<unsigned char>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::cerr << "Could not write " << file << std::endl;
}

// The picture controls in the order they are applied, with the library's setting of each.
struct Sweep {
  double value[5] = {0.5, 0.5, 0.5, 0.5, 0.5};  // brightness, saturation, contrast, gamma, white balance
  static constexpr KorvaIO::CAM::Setting kSettings[5] = {
      KorvaIO::CAM::Setting::BRIGHTNESS, KorvaIO::CAM::Setting::SATURATION, KorvaIO::CAM::Setting::CONTRAST,
      KorvaIO::CAM::Setting::GAMMA, KorvaIO::CAM::Setting::WHITE_BALANCE_TEMPERATURE};

  // After `frames` frames one control runs from 0 to 0.9 for 1000 frames, the others stay at 0.5.
  explicit Sweep(std::int32_t frames) { value[(frames / 1000) % 5] = (frames % 1000) / 1000.0; }

  std::string fileName() const {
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
    if (rate.pass()) {
      std::cout << (sweep ? " data size: " : " | data size: ") << frame.value.size()
                << " approx. frequency [Hz]: " << rate.frequency() << std::endl;
      if (!sweep) {
        writeBytes("frame_v4l2.jpg", frame.value);
      } else {
        const Sweep s(rate.count());
        const std::string name = s.fileName();
        std::cout << "New frame settings " << name << std::flush;
        for (int i = 0; i < 5; ++i) {
          if (!cam->ChangeSetting(Sweep::kSettings[i], s.value[i], response)) {
            std::cout << "Couldn't change cam property: " << response.message << std::endl;
            break;
          }
        }
        writeBytes(name, frame.value);
      }
    }
    if (!cam->ReadFrame(frame)) {
      std::cout << "Error reading image: " << frame.message << std::endl;
      return 0;
    }
  }
}

int openCvRead(char** argv) {
  KorvaIO::CAM::Factory factory;
  auto cam = probe::create<GenericOpenCV>(factory, KorvaIO::CAM::Devices::GenericOpenCV);
  auto config = KorvaIO::CAM::GenericOpenCV_Config::Default();
  const bool settings = kRow.tool == Tool::OpenCvSettings;
  config.video_port = probe::numberOrExit<std::int32_t>(argv[1]);
  config.read.width = probe::numberOrExit<double>(argv[2]);
  config.read.height = probe::numberOrExit<double>(argv[3]);
  if (settings) {
    config.read.format = probe::numberOrExit<double>(argv[4]);
  } else {
    config.read.mode = probe::numberOrExit<double>(argv[4]);
    config.read.format = probe::numberOrExit<double>(argv[5]);
  }
  KorvaIO::VoidResponse response;
  if (!cam->Init(config, response)) probe::fail(response, "ERROR pinging camera: ");
  if (settings && !cam->SetCaptureProperties(cv::CAP_PROP_HUE, 0.1, response)) {
    probe::fail(response, "ERROR SetCaptureProperties: ");
  }
  cv::VideoCapture capture = cam->GetVideoCapture();

  KorvaIO::ValueResponse<cv::Mat> frame{};
  probe::RateReport rate(settings ? 10 : 100);
  for (;;) {
    if (rate.pass()) {
      std::cout << "frame[" << capture.get(cv::CAP_PROP_FRAME_WIDTH) << "x" << capture.get(cv::CAP_PROP_FRAME_HEIGHT);
      if (settings) {
        std::cout << "]: ";
      } else {
        std::cout << "] target fps " << capture.get(cv::CAP_PROP_FPS) << ": ";
      }
      std::cout << rate.count() << "   -    approx. frequency [Hz]: " << rate.frequency() << std::endl;
      if (rate.count() % 300 == 0) {
        std::cout << "Saving frame" << std::endl;
        // Before the first frame there is nothing to encode.
        if (!frame.value.empty() && !cv::imwrite("t.jpg", frame.value)) std::cerr << "Could not write t.jpg" << std::endl;
      }
    }
    if (!cam->ReadFrame(frame)) std::cout << "ERROR: Couldn't read image: " << frame.message << std::endl;
  }
}

int ping() {
  KorvaIO::CAM::Factory factory;
  KorvaIO::VoidResponse response;
  if (kRow.tool == Tool::V4l2Ping) {
    auto cam = probe::create<GenericV4L2>(factory, KorvaIO::CAM::Devices::GenericV4L2);
    if (!cam->Init(KorvaIO::CAM::GenericV4L2_Config::Default(), response)) {
      probe::fail(response, "ERROR initializing camera: ");
    }
    if (!cam->Ping(response)) probe::fail(response, "ERROR pinging camera: ");
  } else {
    auto cam = probe::create<GenericOpenCV>(factory, KorvaIO::CAM::Devices::GenericOpenCV);
    if (!cam->Init(KorvaIO::CAM::GenericOpenCV_Config::Default(), response)) {
      probe::fail(response, "ERROR pinging camera: ");
    }
  }
  std::cout << "Ping was successful!" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << kRow.first << std::endl;
  if (kRow.arguments > 0 && argc - 1 != kRow.arguments) {
    std::cout << kRow.usage << std::endl;
    return 1;
  }
  switch (kRow.tool) {
    case Tool::V4l2Read:
    case Tool::V4l2Settings:
      return v4l2Read(argv);
    case Tool::OpenCvRead:
    case Tool::OpenCvSettings:
      return openCvRead(argv);
    case Tool::V4l2Ping:
    case Tool::OpenCvPing:
      return ping();
  }
  return probe::kFailureStatus;
}
