// A camera behind OpenCV's video capture (Video4Linux2 back end), frames as OpenCV matrices.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "CAM/Base.hpp"

namespace KorvaIO::CAM {

struct ReadSettings {
  double width = 640;
  double height = 480;
  double format = 16;  // CV_8UC3: leave the capture's format alone
  double mode = 0;
};

class GenericOpenCV_Config : public KorvaIO::CAM::ConfigBase {
 public:
  int32_t video_port = 0;
  ReadSettings read;

  static GenericOpenCV_Config Default() { return GenericOpenCV_Config(); }
};

struct GenericOpenCV_Resources {
  cv::VideoCapture VideoCap;
};

extern std::vector<std::shared_ptr<GenericOpenCV_Resources>> _generic_resources;

class GenericOpenCV : public KorvaIO::CAM::Base {
 public:
  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  bool Ping(KorvaIO::VoidResponse& response) override;
  ~GenericOpenCV() override {}
  // The frame's bytes, row after row; empty when no frame could be grabbed.
  bool ReadFrame(KorvaIO::VecResponse<unsigned char>& response) override;
  // An empty matrix when no frame could be grabbed.
  bool ReadFrame(KorvaIO::ValueResponse<cv::Mat>& response);
  bool ReadFrame(KorvaIO::ValueResponse<const cv::_OutputArray&>& response);
  bool SetCaptureProperties(int property, double value, KorvaIO::VoidResponse& response);
  cv::VideoCapture GetVideoCapture();

  std::shared_ptr<GenericOpenCV_Config> Configuration;

 private:
  cv::VideoCapture& Capture(const char* closed_text);
  bool initialised_ = false;
};

}  // namespace KorvaIO::CAM
