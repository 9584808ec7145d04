// Video4Linux2 capture device with memory-mapped streaming. Copies of one device share its
// descriptor and buffers (the record is held by shared pointer).
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CAM/Base.hpp"

namespace KorvaIO::CAM {

class GenericV4L2_Config : public KorvaIO::CAM::ConfigBase {
 public:
  int32_t video_port = 0;
  int32_t width = 640;
  int32_t height = 480;
  uint8_t pixel_format = 0;  // 0 MJPG, other YUYV
  uint8_t memory_mode = 0;   // 0 memory-mapped (the only mode served)

  static GenericV4L2_Config Default() { return GenericV4L2_Config(); }
};

struct MappedRegion {
  void* start;
  uint32_t length;
};

// Released by Stop, or when the last copy of the device lets go of it.
struct GenericV4L2_Resources {
  GenericV4L2_Resources() = default;
  GenericV4L2_Resources(const GenericV4L2_Resources&) = delete;
  GenericV4L2_Resources& operator=(const GenericV4L2_Resources&) = delete;
  ~GenericV4L2_Resources();
  void Release();

  int fd = 0;
  MappedRegion* buffers = nullptr;
  uint32_t buffer_count = 0;
  v4l2_requestbuffers request{};
  // A frame request failed with ENODEV: the device was unplugged, and this descriptor will
  // never answer again.
  bool gone = false;
};

struct Buffer {
  uint32_t index;
  void* start;
  uint32_t length;
};

struct ImageFormat {
  ImageFormat() = default;
  explicit ImageFormat(const v4l2_fmtdesc& d);
  uint32_t index = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  std::string description;
  uint32_t pixel_format = 0;
};

struct PixelFormat {
  PixelFormat() = default;
  explicit PixelFormat(const v4l2_pix_format& f);
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  uint32_t bytes_per_line;
  uint32_t size_image;
};

namespace FourCC {
std::string toString(uint32_t code);
}

enum class ImageSizeType : int { DISCRETE = 0, STEPWISE = 1, CONTINUOUS = 2 };
using ImageSizes = std::pair<ImageSizeType, std::vector<std::pair<uint16_t, uint16_t>>>;

struct Control {
  uint32_t id = 0;
  std::string name;
  uint32_t type = 0;
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t default_value = 0;
  std::map<int, std::string> menu;
  bool disabled = false;
  bool inactive = false;
  int32_t value = 0;
};

enum class Setting : int { BRIGHTNESS = 0, CONTRAST = 1, SATURATION = 2, GAMMA = 3, WHITE_BALANCE_TEMPERATURE = 4 };

int _xioctl(int fd, int request, void* arg);

class GenericV4L2 : public KorvaIO::CAM::Base {
 public:
  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  // Asks the open device for its capabilities.
  bool Ping(KorvaIO::VoidResponse& response) override;
  ~GenericV4L2() override;
  // An empty vector (and success) when no frame came within five waits of 2 s.
  bool ReadFrame(KorvaIO::VecResponse<unsigned char>& response) override;
  bool Stop(KorvaIO::VoidResponse& response);
  bool getIsStarted() const { return is_started; }
  // The device went away under the open descriptor (unplugged); only a new Init reaches it again.
  bool DeviceGone() const { return xresource && xresource->gone; }
  bool GetBufferSize(KorvaIO::ValueResponse<unsigned int>& response);
  std::pair<unsigned char*, unsigned int> GetFramePointer();
  bool start2();
  bool stop2();
  bool initMemoryMapping();

  // Asks the open device for its capabilities, format, sizes and controls; false without one.
  bool open2();
  // Prints what open2 found (Init does, once the camera streams).
  void describe() const;
  void listImageFormats();
  void listImageSizes();
  ImageSizes listDiscreteImageSizes(v4l2_frmsizeenum size);
  ImageSizes listStepwiseImageSizes(v4l2_frmsizeenum size);
  ImageSizes listContinuousImageSizes(v4l2_frmsizeenum size);
  void listControls();
  Control queryControl(uint32_t id, bool quiet);
  int getControlValue(uint32_t id) const;
  bool setControlValue(uint32_t id, int value);
  bool ChangeSetting(Setting setting, double fraction, KorvaIO::VoidResponse& response);
  std::string getCameraName();

  std::shared_ptr<GenericV4L2_Config> Configuration;
  int32_t frame_index = 0;
  std::vector<Buffer> mapped_buffers;
  std::vector<Control> controls;
  std::vector<ImageFormat> image_formats;
  std::map<uint32_t, ImageSizes> image_sizes;
  std::shared_ptr<GenericV4L2_Resources> xresource;
  std::string device_name;
  v4l2_capability capability{};
  PixelFormat current_format{};
  bool is_started = false;

 private:
  void _init_device(int video_port, int width, int height, int pixel_format);
  void _init_mmap(int memory_mode);
  void _start_capturing(int memory_mode);
  void _read_frame(int memory_mode, std::vector<unsigned char>& frame);
  void _get_frame_data(int memory_mode, std::vector<unsigned char>& frame);
  void _stop_capturing();
  void _uninit_mmap();
  void _close_device();
  int fd() const { return xresource ? xresource->fd : -1; }
  // The camera as its repeated failure lines name it.
  std::string FailureDevice() const {
    return "V4L2 /dev/video" + std::to_string(Configuration ? Configuration->video_port : 0);
  }
};

}  // namespace KorvaIO::CAM
