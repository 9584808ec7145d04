/*
 * Reads camera frames through OpenCV's video capture on the V4L2 back end. Init opens and
 * configures a capture, then stores it in the global list _generic_resources, and the device keeps
 * only its index there. Ping, the frame reads and the property setter reach it through Capture,
 * which throws when nothing is open; SafeCall turns that into a failed response.
 */
#include "CAM/devices/GenericOpenCV/GenericOpenCV.hpp"

#include <stdexcept>
#include <string>

#include "Util/Func.hpp"

namespace KorvaIO::CAM {

std::vector<std::shared_ptr<GenericOpenCV_Resources>> _generic_resources;

namespace {
// Same value as the default read.format; Init then leaves the format property unset.
constexpr double kKeepFormat = 16;
}

// The returned reference points into the record held by the global list; checking the flag first
// keeps an unset index from being used.
cv::VideoCapture& GenericOpenCV::Capture(const char* closed_text) {
  if (!initialised_ || resource_index >= _generic_resources.size() ||
      !_generic_resources[resource_index]->VideoCap.isOpened()) {
    throw std::runtime_error(closed_text);
  }
  return _generic_resources[resource_index]->VideoCap;
}

bool GenericOpenCV::Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        const auto& cfg = dynamic_cast<const GenericOpenCV_Config&>(config);
        Configuration = std::make_shared<GenericOpenCV_Config>(cfg);
        // A repeated Init closes the capture the earlier one opened.
        if (initialised_ && resource_index < _generic_resources.size()) {
          _generic_resources[resource_index]->VideoCap.release();
        }
        // Stays false until the settings are accepted, so a failed Init leaves the device refusing
        // reads.
        initialised_ = false;
        auto res = std::make_shared<GenericOpenCV_Resources>();
        res->VideoCap.open(cfg.video_port, cv::CAP_V4L2);
        if (!res->VideoCap.isOpened()) throw std::runtime_error("ERROR: Could not open camera");
        // A refused setting closes the capture before throwing; the record is not yet in the list,
        // so nothing half-configured remains.
        auto set = [&](int property, double value, const char* name) {
          if (!res->VideoCap.set(property, value)) {
            res->VideoCap.release();
            throw std::runtime_error(std::string("ERROR: Camera refused the ") + name + " setting");
          }
        };
        set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), "MJPG format");
        set(cv::CAP_PROP_FRAME_WIDTH, cfg.read.width, "frame width");
        set(cv::CAP_PROP_FRAME_HEIGHT, cfg.read.height, "frame height");
        if (cfg.read.format != kKeepFormat) set(cv::CAP_PROP_FORMAT, cfg.read.format, "format");
        set(cv::CAP_PROP_MODE, cfg.read.mode, "mode");
        // Records are appended and not erased here, so indexes held by other devices stay valid.
        resource_index = static_cast<uint16_t>(_generic_resources.size());
        _generic_resources.push_back(res);
        initialised_ = true;
      },
      response);
}

bool GenericOpenCV::Ping(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall([&]() { Capture("ERROR: Video capture not opened."); }, response);
}

bool GenericOpenCV::ReadFrame(KorvaIO::ValueResponse<cv::Mat>& response) {
  return Util::Func::SafeCall(
      [&]() { Capture("ERROR: Camera video capture not opened.") >> response.value; }, response);
}

bool GenericOpenCV::ReadFrame(KorvaIO::ValueResponse<const cv::_OutputArray&>& response) {
  return Util::Func::SafeCall(
      [&]() { Capture("ERROR: Camera video capture not opened.").read(response.value); }, response);
}

bool GenericOpenCV::ReadFrame(KorvaIO::VecResponse<unsigned char>& response) {
  return Util::Func::SafeCall(
      [&]() {
        cv::Mat frame;
        Capture("ERROR: Camera video capture not opened.") >> frame;
        response.value.clear();
        // No frame grabbed is not an error here: the response stays empty and nothing is thrown.
        if (frame.empty()) return;
        // The copy below takes one unbroken block, so rows with gaps between them are packed
        // first. A 640 by 480 frame of 3 bytes per pixel gives 921600 bytes.
        if (!frame.isContinuous()) frame = frame.clone();
        response.value.assign(frame.data, frame.data + frame.total() * frame.elemSize());
      },
      response);
}

bool GenericOpenCV::SetCaptureProperties(int property, double value, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        if (!Capture("ERROR: Camera video capture not opened.").set(property, value)) {
          throw std::runtime_error("ERROR: Camera parameter is not supported");
        }
      },
      response);
}

// The copy shares the underlying capture, so reading from or releasing it also affects this
// device. Before a successful Init it is an empty, closed capture.
cv::VideoCapture GenericOpenCV::GetVideoCapture() {
  if (!initialised_ || resource_index >= _generic_resources.size()) return cv::VideoCapture();
  return _generic_resources[resource_index]->VideoCap;
}

}  // namespace KorvaIO::CAM

// The plugin's entry point for the CAM factory (CAM/Plugin.hpp).
extern "C" KorvaIO::CAM::Base* korvaio_cam_create_GenericOpenCV() { return new KorvaIO::CAM::GenericOpenCV(); }
