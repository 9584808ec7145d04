// The OpenCV camera probes: capture (frame rate, a capture property, frame files) and the ping,
// through the OpenCV camera plugin. A source of their own: only they link OpenCV.
#include <cstdint>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "CAM/CAM.hpp"
#include "CAM/devices/GenericOpenCV/GenericOpenCV.hpp"
#include "camera_tool.hpp"
#include "korva/probe/probe.hpp"

namespace {

namespace probe = korva::probe;
using KorvaIO::CAM::GenericOpenCV;

enum class Tool { Read, Settings, Ping };

using Row = probe::camera::Row<Tool>;

// The counts 5 and 4 match what read takes: argv[1] to argv[5] for Read, and argv[1] to argv[4]
// for Settings.
constexpr Row kRows[] = {
    {"probe_cam_opencv_read", Tool::Read, "Pinging Generic CAM @ /dev/video0", 5,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <mode>\n"
     "Example: ./TestCAMGeneric 0 640 480 0 16"},
    {"probe_cam_opencv_settings", Tool::Settings, "Pinging Generic CAM @ /dev/video0", 4,
     "Failed to start up.\nUsage: ./<TestApp> <video_port> <width> <height> <format>\n"
     "Example: ./TestCAMGeneric 0 640 480 0"},
    {"probe_cam_opencv_ping", Tool::Ping, "Pinging GenericOpenCV CAM @ /dev/video0", 0, ""},
};
// Chosen once, before main runs; both main and read branch on its tool.
const Row& kRow = probe::select(kRows);

int read(char** argv) {
  KorvaIO::CAM::Factory factory;
  auto cam = probe::create<GenericOpenCV>(factory, KorvaIO::CAM::Devices::GenericOpenCV);
  auto config = KorvaIO::CAM::GenericOpenCV_Config::Default();
  const bool settings = kRow.tool == Tool::Settings;
  config.video_port = probe::numberOrExit<std::int32_t>(argv[1]);
  config.read.width = probe::numberOrExit<double>(argv[2]);
  config.read.height = probe::numberOrExit<double>(argv[3]);
  // The fourth argument has two meanings: the format for Settings, but the mode for Read, where
  // the format comes fifth. A change here has to be made in the usage texts of kRows as well.
  if (settings) {
    config.read.format = probe::numberOrExit<double>(argv[4]);
  } else {
    config.read.mode = probe::numberOrExit<double>(argv[4]);
    config.read.format = probe::numberOrExit<double>(argv[5]);
  }
  KorvaIO::VoidResponse response;
  if (!cam->Init(config, response)) probe::fail(response, "ERROR pinging camera: ");
  // Only the Settings tool changes the hue, once, after Init and before the first frame is read.
  if (settings && !cam->SetCaptureProperties(cv::CAP_PROP_HUE, 0.1, response)) {
    probe::fail(response, "ERROR SetCaptureProperties: ");
  }
  // Used for queries only: the size and fps printed below are what the capture reports, which may
  // differ from what config asked for. Frames come through cam.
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
      // Nested in the report, so a frame is saved only on a turn where pass() is true. 300 is a
      // multiple of both 10 and 100, the two values given to RateReport; keep that if either
      // changes.
      if (rate.count() % 300 == 0) {
        std::cout << "Saving frame" << std::endl;
        // Before the first frame there is nothing to encode.
        if (!frame.value.empty() && !cv::imwrite("t.jpg", frame.value)) std::cerr << "Could not write t.jpg" << std::endl;
      }
    }
    // A failed read is printed and the loop goes on. Nothing in the loop leaves it, so the probe
    // runs until it is stopped from outside, and read needs no return statement.
    if (!cam->ReadFrame(frame)) std::cout << "ERROR: Couldn't read image: " << frame.message << std::endl;
  }
}

int ping() {
  KorvaIO::CAM::Factory factory;
  KorvaIO::VoidResponse response;
  auto cam = probe::create<GenericOpenCV>(factory, KorvaIO::CAM::Devices::GenericOpenCV);
  // A successful Init is the whole test here; no separate ping call follows.
  if (!cam->Init(KorvaIO::CAM::GenericOpenCV_Config::Default(), response)) {
    probe::fail(response, "ERROR pinging camera: ");
  }
  std::cout << "Ping was successful!" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first, because read uses argv without checking argc itself.
  if (!probe::camera::started(kRow, argc)) return 1;
  return kRow.tool == Tool::Ping ? ping() : read(argv);
}
