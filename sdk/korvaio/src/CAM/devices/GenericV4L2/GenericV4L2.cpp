/*
 * Streams camera frames through the kernel's V4L2 interface using memory-mapped buffers. Init
 * opens the device, sets the format, maps and queues buffers and starts the stream; ReadFrame
 * waits for a filled buffer, copies it and queues it again; Stop ends the stream, unmaps and
 * closes. Descriptor and buffer table live in the record xresource, whose destructor releases what
 * is still held. Exceptions in these calls become failed responses through SafeCall, while dropped
 * frames are reported through FailureLines and leave the frame empty. start2 and stop2 are a
 * separate path with their own list, mapped_buffers.
 */
#include "CAM/devices/GenericV4L2/GenericV4L2.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Util/FailureLines.hpp"
#include "Util/Func.hpp"

namespace hio = korva::hostio;
namespace lines = KorvaIO::Util::FailureLines;

namespace KorvaIO::CAM {

namespace {

constexpr int kReadAttempts = 5;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::runtime_error(std::string(what) + ": errno " + std::to_string(errno));
}

v4l2_memory MemoryType(int mode) {
  switch (mode) {
    case 0: return V4L2_MEMORY_MMAP;
    case 1: return V4L2_MEMORY_DMABUF;
    default: return V4L2_MEMORY_USERPTR;
  }
}

// The field may be filled to its end without a terminating zero, so the length is bounded by n.
std::string Text(const uint8_t* field, size_t n) {
  const char* c = reinterpret_cast<const char*>(field);
  return std::string(c, strnlen(c, n));
}

int Request(int fd, unsigned long request, void* arg) { return hio::ioctl(fd, request, arg); }

// A frame request's failure; ENODEV also marks the record: the device is gone.
[[noreturn]] void ThrowFrameErrno(GenericV4L2_Resources& r, const char* what) {
  if (errno == ENODEV) r.gone = true;
  ThrowErrno(what);
}

}  // namespace

// Repeats a request that a signal interrupted. The cast through unsigned int keeps a code with its
// top bit set from being sign-extended: 0xC0585609 would otherwise become 0xFFFFFFFFC0585609.
int _xioctl(int fd, int request, void* arg) {
  int r;
  do {
    r = hio::ioctl(fd, static_cast<unsigned long>(static_cast<unsigned int>(request)), arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

GenericV4L2_Resources::~GenericV4L2_Resources() { Release(); }

// Can be called repeatedly, since the pointer and descriptor are reset after release. Entries
// without a start address were never mapped and are skipped, which lets it clean up after a
// half-finished _init_mmap.
void GenericV4L2_Resources::Release() {
  if (buffers) {
    for (uint32_t i = 0; i < buffer_count; ++i)
      if (buffers[i].start) hio::munmap(buffers[i].start, buffers[i].length);
    std::free(buffers);
    buffers = nullptr;
  }
  if (fd > 0) {
    hio::close(fd);
    fd = -1;
  }
}

ImageFormat::ImageFormat(const v4l2_fmtdesc& d)
    : index(d.index), type(d.type), flags(d.flags), description(Text(d.description, sizeof d.description)),
      pixel_format(d.pixelformat) {}

PixelFormat::PixelFormat(const v4l2_pix_format& f)
    : width(f.width), height(f.height), pixel_format(f.pixelformat), bytes_per_line(f.bytesperline),
      size_image(f.sizeimage) {}

// The first character is in the lowest byte, so 0x47504A4D gives "MJPG". A zero byte ends the text
// early.
std::string FourCC::toString(uint32_t code) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    if (c == 0) break;
    s += c;
  }
  return s;
}

GenericV4L2::~GenericV4L2() {}

bool GenericV4L2::Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        const auto& cfg = dynamic_cast<const GenericV4L2_Config&>(config);
        if (cfg.memory_mode != 0) {
          throw std::runtime_error("GenericV4L2: memory mode " + std::to_string(cfg.memory_mode) +
                                   " is not supported, only 0 (memory-mapped buffers)");
        }
        // A repeated Init starts from a closed device.
        if (xresource) {
          // The result is not checked, so a camera that no longer answers does not keep Init from
          // starting over.
          if (is_started && xresource->fd > 0) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            _xioctl(xresource->fd, static_cast<int>(VIDIOC_STREAMOFF), &type);
          }
          // Closes the device at once, even if another shared_ptr still holds the old record.
          xresource->Release();
        }
        // Set again only after streaming has started; if a step before that throws, ReadFrame
        // refuses to run.
        is_started = false;
        Configuration = std::make_shared<GenericV4L2_Config>(cfg);
        xresource = std::make_shared<GenericV4L2_Resources>();
        _init_device(cfg.video_port, cfg.width, cfg.height, cfg.pixel_format);
        _init_mmap(cfg.memory_mode);
        _start_capturing(cfg.memory_mode);
        is_started = true;
        describe();
      },
      response);
}

// The format must be set before _init_mmap asks for buffers, because the driver sizes them for it.
void GenericV4L2::_init_device(int video_port, int width, int height, int pixel_format) {
  const std::string path = "/dev/video" + std::to_string(video_port);
  xresource->fd = hio::open(path, O_RDWR);
  if (xresource->fd == -1) {
    // Said here: every request after it would fail only with a bad descriptor.
    const int err = errno;
    throw std::runtime_error("Cannot open " + path + ": " + std::strerror(err));
  }
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = static_cast<uint32_t>(width);
  fmt.fmt.pix.height = static_cast<uint32_t>(height);
  // Zero selects MJPEG and any other value YUYV.
  fmt.fmt.pix.pixelformat = pixel_format == 0 ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  if (_xioctl(xresource->fd, static_cast<int>(VIDIOC_S_FMT), &fmt) == -1) ThrowErrno("VIDIOC_S_FMT");
  open2();
}

// Asks the driver for three buffers and maps what it grants, which may be a different number; the
// count it writes back is used from then on.
void GenericV4L2::_init_mmap(int memory_mode) {
  GenericV4L2_Resources& r = *xresource;
  r.request = {};
  r.request.count = 3;
  r.request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.request.memory = MemoryType(memory_mode == 1 ? 1 : 0);
  if (_xioctl(r.fd, static_cast<int>(VIDIOC_REQBUFS), &r.request) == -1) ThrowErrno("VIDIOC_REQBUFS");
  // calloc zeroes the table, so Release can tell mapped entries from the rest if a later step
  // throws. At least one entry is allocated because calloc of zero entries may return null, which
  // would be mistaken for lack of memory.
  r.buffers = static_cast<MappedRegion*>(std::calloc(r.request.count ? r.request.count : 1, sizeof(MappedRegion)));
  if (!r.buffers) throw std::runtime_error("GenericV4L2: out of memory for the buffer table");
  r.buffer_count = r.request.count;
  for (uint32_t i = 0; i < r.buffer_count; ++i) {
    v4l2_buffer buf{};
    buf.index = i;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (_xioctl(r.fd, static_cast<int>(VIDIOC_QUERYBUF), &buf) == -1) ThrowErrno("VIDIOC_QUERYBUF");
    r.buffers[i].length = buf.length;
    void* p = hio::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, buf.m.offset);
    if (p == MAP_FAILED) ThrowErrno("mmap");
    r.buffers[i].start = p;
  }
}

// The driver can fill only buffers that are queued to it, so they are handed over before the
// stream is switched on.
void GenericV4L2::_start_capturing(int memory_mode) {
  GenericV4L2_Resources& r = *xresource;
  for (uint32_t i = 0; i < r.buffer_count; ++i) {
    v4l2_buffer buf{};
    buf.index = i;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = MemoryType(memory_mode);
    if (_xioctl(r.fd, static_cast<int>(VIDIOC_QBUF), &buf) == -1) ThrowErrno("VIDIOC_QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (_xioctl(r.fd, static_cast<int>(VIDIOC_STREAMON), &type) == -1) ThrowErrno("VIDIOC_STREAMON");
}

// Asks for the device's capabilities, which does not disturb a running stream. A descriptor of 0
// or less counts as closed, as it does in Release.
bool GenericV4L2::Ping(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        v4l2_capability cap{};
        if (fd() <= 0 || Request(fd(), VIDIOC_QUERYCAP, &cap) == -1) {
          throw std::runtime_error("GenericV4L2: camera does not answer");
        }
      },
      response);
}

bool GenericV4L2::ReadFrame(KorvaIO::VecResponse<unsigned char>& response) {
  return Util::Func::SafeCall(
      [&]() {
        if (!is_started) throw std::runtime_error("Not yet initialized. Init camera to read frame");
        _read_frame(Configuration->memory_mode, response.value);
      },
      response);
}

// Makes up to five attempts of at most two seconds' waiting, so a silent camera holds the caller
// for about ten seconds. Running out of attempts does not throw: the failure is reported and frame
// stays empty, so callers must check for that.
void GenericV4L2::_read_frame(int memory_mode, std::vector<unsigned char>& frame) {
  frame.clear();
  const int d = fd();
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // The set and the timeout are rebuilt for each attempt because select changes both on Linux.
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(d, &fds);
    timeval tv{2, 0};
    const int r = hio::select(d + 1, &fds, nullptr, nullptr, &tv);
    if (r == -1) ThrowFrameErrno(*xresource, "select");
    if (r == 0) {
      lines::Failed(FailureDevice(), "select", "[ERROR] select() timeout.", lines::Stream::Err);
      continue;
    }
    if (lines::AnyFailing()) lines::Succeeded(FailureDevice(), "select");
    frame.clear();
    _get_frame_data(memory_mode, frame);
    if (!frame.empty()) {
      // Ends the failure states that this method and _get_frame_data may have reported; the select
      // state was ended above. The check skips the work when nothing is failing.
      if (lines::AnyFailing())
        for (const char* kind : {"frame", "buffer index", "buffer size", "JPEG marker"})
          lines::Succeeded(FailureDevice(), kind);
      return;
    }
  }
  lines::Failed(FailureDevice(), "frame",
                "[ERROR] Failed to read a valid frame after " + std::to_string(kReadAttempts) + " attempts.",
                lines::Stream::Err);
}

// Takes one buffer from the driver and copies it if it passes the checks. A rejected buffer leaves
// frame empty, which makes _read_frame try again.
void GenericV4L2::_get_frame_data(int memory_mode, std::vector<unsigned char>& frame) {
  GenericV4L2_Resources& r = *xresource;
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = MemoryType(memory_mode);
  if (_xioctl(r.fd, static_cast<int>(VIDIOC_DQBUF), &buf) == -1) {
    // No buffer is ready yet; nothing was taken, so nothing has to be queued again.
    if (errno == EAGAIN) return;
    ThrowFrameErrno(r, "VIDIOC_DQBUF");
  }
  // Checked before the index is used on the table, which has buffer_count entries.
  if (buf.index >= r.buffer_count) {
    lines::Failed(FailureDevice(), "buffer index", "[ERROR] Invalid buffer index: " + std::to_string(buf.index),
                  lines::Stream::Err);
    _xioctl(r.fd, static_cast<int>(VIDIOC_QBUF), &buf);
    return;
  }
  const MappedRegion& region = r.buffers[buf.index];
  const auto* bytes = static_cast<const unsigned char*>(region.start);
  // More bytes than were mapped would make the copy run past the region, and zero bytes hold no
  // picture.
  if (buf.bytesused == 0 || buf.bytesused > region.length) {
    lines::Failed(FailureDevice(), "buffer size", "[ERROR] Invalid buffer size. Dropping frame.", lines::Stream::Err);
  } else if (current_format.pixel_format == V4L2_PIX_FMT_MJPEG &&
             (buf.bytesused < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8)) {
    lines::Failed(FailureDevice(), "JPEG marker", "[WARNING] Missing JPEG SOI marker (0xFFD8). Dropping frame.",
                  lines::Stream::Err);
  } else {
    frame.assign(bytes, bytes + buf.bytesused);
  }
  // Comes after the copy, since the driver may overwrite the buffer once it is queued. Dropped
  // frames are queued as well, or the driver would run out of buffers.
  if (_xioctl(r.fd, static_cast<int>(VIDIOC_QBUF), &buf) == -1) ThrowFrameErrno(r, "VIDIOC_QBUF");
}

bool GenericV4L2::Stop(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        // Cleared first, so ReadFrame refuses to run even if one of the steps below throws.
        is_started = false;
        if (!xresource) throw std::runtime_error("GenericV4L2: not initialised");
        _stop_capturing();
        _uninit_mmap();
        _close_device();
      },
      response);
}

void GenericV4L2::_stop_capturing() {
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (_xioctl(xresource->fd, static_cast<int>(VIDIOC_STREAMOFF), &type) == -1) ThrowErrno("VIDIOC_STREAMOFF");
  std::cout << "Video Stream: Off" << std::endl;
}

void GenericV4L2::_uninit_mmap() {
  GenericV4L2_Resources& r = *xresource;
  std::cout << "uninit" << std::endl;
  if (r.buffers) {
    for (uint32_t i = 0; i < r.buffer_count; ++i)
      if (r.buffers[i].start) hio::munmap(r.buffers[i].start, r.buffers[i].length);
    std::free(r.buffers);
  }
  std::cout << "uninit done" << std::endl;
  // Keeps a later Release from unmapping and freeing the same table again.
  r.buffers = nullptr;
}

void GenericV4L2::_close_device() {
  if (xresource->fd > 0) hio::close(xresource->fd);
  std::cout << "close device" << std::endl;
  xresource->fd = -1;
}

bool GenericV4L2::GetBufferSize(KorvaIO::ValueResponse<unsigned int>& response) {
  return Util::Func::SafeCall(
      [&]() {
        if (!xresource || !xresource->buffers || xresource->buffer_count == 0) {
          throw std::runtime_error("Not yet initialized. Init camera to get buffer size");
        }
        response.value = xresource->buffers[0].length;
      },
      response);
}

// Hands out the mapped memory itself, not a copy, so the pointer is valid only until the buffers
// are unmapped. The length is the size of the region, not of the frame in it. Without a table or
// with an index outside it, the result is null and 0.
std::pair<unsigned char*, unsigned int> GenericV4L2::GetFramePointer() {
  if (!xresource || !xresource->buffers || frame_index < 0 ||
      static_cast<uint32_t>(frame_index) >= xresource->buffer_count) {
    return {nullptr, 0};
  }
  const MappedRegion& m = xresource->buffers[frame_index];
  return {static_cast<unsigned char*>(m.start), m.length};
}

// Maps buffers for start2 into mapped_buffers, apart from the table that _init_mmap fills. Four
// are requested and fewer than two are refused, as one must be free for the driver while another
// is in use.
bool GenericV4L2::initMemoryMapping() {
  v4l2_requestbuffers req{};
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  Request(fd(), VIDIOC_REQBUFS, &req);
  if (req.count < 2) {
    std::cout << "Insufficient buffer memory" << std::endl;
    return false;
  }
  mapped_buffers.assign(req.count, Buffer{});
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.index = i;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    Request(fd(), VIDIOC_QUERYBUF, &buf);
    mapped_buffers[i].index = buf.index;
    mapped_buffers[i].length = buf.length;
    void* p = hio::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd(), buf.m.offset);
    if (p == MAP_FAILED) {
      std::cout << "Failed mapping device memory" << std::endl;
      return false;
    }
    mapped_buffers[i].start = p;
  }
  return true;
}

// Maps, queues and starts in that order; errors are printed and returned as false instead of
// thrown.
bool GenericV4L2::start2() {
  std::cout << "Starting camera" << std::endl;
  if (!xresource) return false;
  if (!initMemoryMapping()) return false;
  for (const Buffer& b : mapped_buffers) {
    v4l2_buffer buf{};
    buf.index = b.index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (Request(fd(), VIDIOC_QBUF, &buf) == -1) {
      std::cout << "Buffer failure on capture start: " << errno << std::endl;
      return false;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Request(fd(), VIDIOC_STREAMON, &type) == -1) {
    std::cout << "Failed stream start: " << errno << std::endl;
    return false;
  }
  return true;
}

// The stream is stopped before unmapping so that the driver no longer fills the buffers.
bool GenericV4L2::stop2() {
  std::cout << "Stopping camera" << std::endl;
  if (!xresource) return false;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Request(fd(), VIDIOC_STREAMOFF, &type) == -1) {
    std::cout << "Failed stream stop" << std::endl;
    return false;
  }
  for (const Buffer& b : mapped_buffers) hio::munmap(b.start, b.length);
  mapped_buffers.clear();
  // The count stays 0, which asks the driver to free its buffers; the mappings are dropped first
  // because they may keep those buffers busy.
  v4l2_requestbuffers req{};
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  Request(fd(), VIDIOC_REQBUFS, &req);
  return true;
}

}  // namespace KorvaIO::CAM
