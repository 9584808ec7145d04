// A fake V4L2 capture device: register it under "/dev/videoN" and open it like a camera.
//
//   auto cam = korva::sim::FakeV4L2Camera::install("/dev/video0");
//
// It answers QUERYCAP, ENUM_FMT, S_FMT / G_FMT, ENUM_FRAMESIZES, REQBUFS, QUERYBUF, mmap,
// QBUF / DQBUF, STREAMON / STREAMOFF, QUERYCTRL (with V4L2_CTRL_FLAG_NEXT_CTRL), QUERYMENU and
// G_CTRL / S_CTRL with the kernel's structs. While streaming, a queued buffer is filled with the
// next frame of a moving test pattern at dequeue (YUYV bytes, or a JPEG image for MJPG) and the
// descriptor reads as ready for select. The public fields shape the device; change them before
// the camera is opened, or under lock() afterwards.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <korva/hostio_fake.hpp>

namespace korva::sim {

struct FakeControl {
  uint32_t id;
  std::string name;
  uint32_t type;  // V4L2_CTRL_TYPE_*
  int32_t minimum, maximum, step, default_value;
  uint32_t flags = 0;
  std::map<int, std::string> menu;  // accepted menu indexes
  int32_t value = 0;
  bool readable = true;
};

struct FakeFormat {
  uint32_t pixel_format;
  std::string description;
  uint32_t size_type = V4L2_FRMSIZE_TYPE_DISCRETE;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete sizes, or min / max / step
};

class FakeV4L2Camera : public korva::hostio::FakeDevice,
                       public std::enable_shared_from_this<FakeV4L2Camera> {
 public:
  static std::shared_ptr<FakeV4L2Camera> install(const std::string& system_path);
  FakeV4L2Camera();

  std::shared_ptr<korva::hostio::FakeFile> open(int flags) override;

  std::mutex& lock() { return lock_; }

  // The test pattern's frame number n at a size, as the camera delivers it (JPEG for MJPG,
  // YUYV bytes otherwise). The pattern repeats every 32 frames. With marker, a tag36h11 marker
  // of id kMarkerId (a third of the picture's height, white border) moves across it. A plugin
  // beside this library paints it (libjpeg, libapriltag), loaded on the first frame; without it
  // this throws std::runtime_error naming the plugin's file, and DQBUF fails with EIO.
  static std::vector<uint8_t> testFrame(uint32_t width, uint32_t height, uint32_t pixel_format, int n,
                                        bool marker = false);
  static constexpr int kMarkerId = 7;
  // Sides outside 1 to this throw std::invalid_argument.
  static constexpr uint32_t kLargestSide = 8192;
  // Loads the painting plugin now; false with the reason (naming its file) when it cannot be.
  static bool loadPainter(std::string& error);

  // Shapes the camera as one of the described models (formats and controls); false for an
  // unknown name. "usb": MJPG and YUYV at 320x240, 640x360, 640x480 and 1280x720, with integer,
  // boolean, menu (items 0, 1, 3) and inactive controls. "thermal": YUYV only, at 640x480 and
  // 640x512, without MJPG.
  bool describe(const std::string& model);

  // The camera is pulled out and plugged in again: every file open now dies as a removed
  // device's does (each request and mapping fails with ENODEV, and it reads as ready, as such a
  // device polls with an error) and the stream goes with it; files opened afterwards work.
  void unplug();
  // Pulled out and left out: as unplug, and every open fails with ENOENT (the device node is
  // gone) until plugIn().
  void pullOut();
  void plugIn();

  // Shape of the device.
  std::string card = "Fake Test Camera";
  std::vector<FakeFormat> formats;
  std::vector<FakeControl> controls;
  uint32_t granted_buffers = 0;  // 0: grant what was asked for
  // Faults and oddities, one frame or request each.
  std::function<void(std::vector<uint8_t>& frame)> mangle;  // edits the next frames' bytes
  int bytesused_delta = 0;                                   // added to the next frame's size
  bool bad_index_next = false;                               // next DQBUF returns index = count
  bool stall = false;                                        // no frames at all
  bool still = false;  // keep each buffer's first frame (cheap frames for benchmarks)
  bool marker = false;  // the moving tag36h11 marker in the pattern
  std::set<unsigned long> refuse;                            // requests that fail with EIO

  // What the device saw.
  uint32_t width = 0, height = 0, pixel_format = 0;
  bool streaming = false;
  int frames = 0;
  std::vector<uint32_t> queued;
  uint32_t buffer_count = 0;
  std::vector<std::vector<uint8_t>> buffers;
  size_t buffer_size = 0;
  std::vector<uint32_t> filled;  // bytes of each buffer's frame, for still frames
  int stream_on_frames = 0;      // frames at the last STREAMON
  struct ControlWrite {
    uint32_t id;
    int32_t value;
    int frames;  // frames dequeued before the write
  };
  std::vector<ControlWrite> control_writes;  // accepted S_CTRL requests

  // Used by the open files, each opened while the camera was plugged in for the plug-th time.
  unsigned plug();
  // Requests and mappings fail with ENODEV once the camera has been unplugged since the file opened.
  int ioctl(unsigned plug, unsigned long request, void* arg);
  void* map(unsigned plug, size_t length, off_t offset);
  bool ready(unsigned plug);
  void closed(unsigned plug);

 private:
  int answer(unsigned long request, void* arg);  // lock_ held
  bool fill(uint32_t index, uint32_t& bytesused);
  std::mutex lock_;
  unsigned plug_ = 0;
  bool out_ = false;  // pulled out: no device node to open
  std::vector<std::weak_ptr<korva::hostio::FakeFile>> files_;  // the files open on this plug
  std::vector<std::vector<uint8_t>> retired_;                  // buffers of earlier plugs
};

}  // namespace korva::sim
