/*
 * Plays a V4L2 capture camera in memory for programs that reach devices through hostio. Each open
 * gives a V4L2File, which passes requests and mappings to the shared camera along with the plug
 * number it was opened under; a number that no longer matches means the camera was unplugged
 * since, and the call fails. answer() keeps the device's state, and a program goes through it in
 * order: set a format, request buffers, queue them, start the stream, dequeue. Frames are painted
 * at dequeue by a plugin loaded on first use. lock_ is not recursive, so code holding it must not
 * call methods that take it.
 */
#include "korva/sim/fake_v4l2.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "paint.hpp"

namespace korva::sim {

namespace {

// Tells buffers apart by mmap offset: QUERYBUF gives index times 16 MiB and map() divides it back,
// so buffer 2 sits at 33554432. The largest buffer S_FMT leads to, 1920 * 1080 * 2 + 4096 =
// 4151296 bytes, fits within one stride.
constexpr off_t kBufferStride = 1 << 24;

// One open of the camera, which it keeps alive through cam_. plug_ is taken once at opening and
// never updated; that is what makes this file dead after an unplug while newer files work.
class V4L2File : public korva::hostio::FakeFile {
 public:
  explicit V4L2File(std::shared_ptr<FakeV4L2Camera> cam) : cam_(std::move(cam)), plug_(cam_->plug()) {
    set_readable(false);
  }
  // Closing the device releases its stream and buffers, as the kernel does for their owner.
  ~V4L2File() override { cam_->closed(plug_); }
  ssize_t read(void*, size_t) override {
    errno = plug_ == cam_->plug() ? EINVAL : ENODEV;  // no read() I/O; a dead file's every call fails
    return -1;
  }
  int ioctl(unsigned long request, void* arg) override {
    const int r = cam_->ioctl(plug_, request, arg);
    // The readiness update below may change errno, and the caller must see the error of its own
    // request.
    const int err = errno;
    // STREAMON, QBUF and DQBUF can each change readiness, so it is worked out again after each
    // request. A test that sets stall sees the effect at the next one.
    set_readable(cam_->ready(plug_));
    errno = err;
    return r;
  }
  // The program gets the camera's own buffer memory, so a frame written at dequeue shows in the
  // mapping without another copy.
  void* mmap(void*, size_t length, int, int, off_t offset) override { return cam_->map(plug_, length, offset); }
  int munmap(void*, size_t) override { return 0; }  // the device owns the memory
  // Unplugged: a removed device polls with an error, so a wait on it returns at once.
  void died() { set_readable(true); }

 private:
  std::shared_ptr<FakeV4L2Camera> cam_;
  const unsigned plug_;
};

int Fail(int err) {
  errno = err;
  return -1;
}

// Cuts the name to n - 1 bytes and zeroes the rest, so the field always ends in a zero byte: a
// 40-character name in a 32-byte field keeps 31. n must be at least 1.
void CopyName(uint8_t* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(n - 1, s.size()));
}

}  // namespace

std::shared_ptr<FakeV4L2Camera> FakeV4L2Camera::install(const std::string& system_path) {
  auto cam = std::make_shared<FakeV4L2Camera>();
  korva::hostio::fake::add_device(system_path, cam);
  return cam;
}

FakeV4L2Camera::FakeV4L2Camera() {
  formats = {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FRMSIZE_TYPE_DISCRETE, {{640, 480}, {320, 240}, {160, 120}}},
             {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", V4L2_FRMSIZE_TYPE_DISCRETE, {{640, 480}, {320, 240}, {160, 120}}}};
  controls = {
      {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0, {}, 128},
      {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 95, 1, 32, 0, {}, 32},
      {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, 0, {}, 0},
      {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 0, {}, 1},
      {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", V4L2_CTRL_TYPE_MENU, 0, 2, 1, 1, 0,
       {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}, 1},
      {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER, 2800, 6500, 10, 4600,
       V4L2_CTRL_FLAG_INACTIVE, {}, 4600},
  };
}

std::shared_ptr<korva::hostio::FakeFile> FakeV4L2Camera::open(int) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (out_) {
      errno = ENOENT;
      return nullptr;
    }
  }
  // Made with lock_ free, because the file's constructor calls plug(), which takes it.
  // shared_from_this() needs the camera to be owned by a shared_ptr, as install() sees to.
  auto file = std::make_shared<V4L2File>(shared_from_this());
  std::lock_guard<std::mutex> g(lock_);
  // Files closed since the last open leave expired entries, which would otherwise pile up.
  files_.erase(std::remove_if(files_.begin(), files_.end(), [](const auto& f) { return f.expired(); }), files_.end());
  files_.push_back(file);
  return file;
}

unsigned FakeV4L2Camera::plug() {
  std::lock_guard<std::mutex> g(lock_);
  return plug_;
}

void FakeV4L2Camera::unplug() {
  // Declared outside the locked block on purpose: if this holds the last reference to a file, its
  // destructor calls closed(), which would deadlock with lock_ held.
  std::vector<std::shared_ptr<korva::hostio::FakeFile>> dead;
  {
    std::lock_guard<std::mutex> g(lock_);
    // This alone kills the open files, as their stored number no longer matches.
    ++plug_;
    // The stream ends. Its buffers' memory stays, since the dead files' owner may still have
    // it mapped, but the device has none: the next owner sets its format and asks for its own.
    streaming = false;
    queued.clear();
    // Moving a vector keeps its storage in place, so pointers handed out by map() stay valid.
    for (auto& b : buffers) retired_.push_back(std::move(b));
    buffers.clear();
    filled.clear();
    buffer_count = 0;
    for (auto& f : files_)
      if (auto file = f.lock()) dead.push_back(std::move(file));
    files_.clear();
  }
  for (auto& file : dead) static_cast<V4L2File&>(*file).died();  // only V4L2Files are listed
}

void FakeV4L2Camera::pullOut() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Set before unplug(), or a program could reopen the camera between the two steps. The lock is
    // released first because unplug() takes it itself.
    out_ = true;
  }
  unplug();
}

// Leaves plug_ alone, so files from before the pull-out stay dead and only new opens work.
void FakeV4L2Camera::plugIn() {
  std::lock_guard<std::mutex> g(lock_);
  out_ = false;
}

// The camera does not track which file set up the stream: closing any file of the current plug
// ends it and frees the buffers. A late close of a dead file must not do that to a program that
// has since reopened the camera.
void FakeV4L2Camera::closed(unsigned plug) {
  std::lock_guard<std::mutex> g(lock_);
  if (plug != plug_) return;  // a dead file: what it held went with the unplug
  streaming = false;
  queued.clear();
  buffers.clear();
  filled.clear();
  buffer_count = 0;
}

bool FakeV4L2Camera::ready(unsigned plug) {
  std::lock_guard<std::mutex> g(lock_);
  if (plug != plug_) return true;
  // The same conditions that DQBUF checks, so a live file reads as ready just when a dequeue has a
  // buffer to fill.
  return streaming && !stall && !queued.empty();
}

void* FakeV4L2Camera::map(unsigned plug, size_t length, off_t offset) {
  std::lock_guard<std::mutex> g(lock_);
  if (plug != plug_) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  const size_t index = static_cast<size_t>(offset / kBufferStride);
  // Only exact offsets from QUERYBUF are accepted; a negative multiple of the stride turns into a
  // huge index and fails the range check. The length may be shorter than the buffer but not
  // longer.
  if (offset % kBufferStride != 0 || index >= buffers.size() || length > buffers[index].size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return buffers[index].data();
}

namespace {

struct Painter {
  paint::Function function = nullptr;
  std::string error;
};

// Loaded once, by path: the plugin sits next to this library.
const Painter& painter() {
  // Runs on the first call only, with other threads waiting for it. A failed load is kept too, so
  // it is not tried again.
  static const Painter loaded = [] {
    Painter p;
    void* found = korva::hostio::pluginSymbol(reinterpret_cast<const void*>(&painter), paint::kLibrary,
                                              paint::kSymbol, p.error);
    if (found) {
      p.function = reinterpret_cast<paint::Function>(found);
    } else {
      p.error = "camera plugin " + p.error;
    }
    return p;
  }();
  return loaded;
}

}  // namespace

// Forces the one-time load, so a check at start-up learns what the first dequeue would otherwise
// run into.
bool FakeV4L2Camera::loadPainter(std::string& error) {
  error = painter().error;
  return painter().function != nullptr;
}

std::vector<uint8_t> FakeV4L2Camera::testFrame(uint32_t width, uint32_t height, uint32_t pixel_format, int n,
                                               bool marker) {
  // libjpeg ends the whole process on a picture without pixels, and no camera here is larger.
  if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) {
    throw std::invalid_argument("no test frame of " + std::to_string(width) + "x" + std::to_string(height) +
                                " (1 to " + std::to_string(kLargestSide) + " each way)");
  }
  const Painter& p = painter();
  if (!p.function) throw std::runtime_error(p.error);
  // An id of -1 asks for the picture without a marker.
  const paint::Request request{width, height, pixel_format, n, marker ? kMarkerId : -1};
  std::vector<uint8_t> frame;
  p.function(&request, &frame);
  return frame;
}

bool FakeV4L2Camera::describe(const std::string& model) {
  std::lock_guard<std::mutex> g(lock_);
  if (model == "usb") {
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{640, 480}, {320, 240}, {1280, 720}, {640, 360}};
    // The order counts: S_FMT falls back to the first format when asked for one that is not
    // listed.
    formats = {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FRMSIZE_TYPE_DISCRETE, sizes},
               {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", V4L2_FRMSIZE_TYPE_DISCRETE, sizes}};
    // The menu skips index 2 although its range runs to 3, so a program listing the items meets an
    // EINVAL inside the range and has to go on past it.
    controls = {
        {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0, {}, 128},
        {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 95, 1, 32, 0, {}, 32},
        {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 0, {}, 1},
        {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", V4L2_CTRL_TYPE_MENU, 0, 3, 1, 1, 0,
         {{0, "Disabled"}, {1, "50 Hz"}, {3, "Auto"}}, 1},
        {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER, 2800, 6500, 10,
         4600, V4L2_CTRL_FLAG_INACTIVE, {}, 4600},
    };
    return true;
  }
  if (model == "thermal") {
    card = "Fake Thermal Camera";
    formats = {{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", V4L2_FRMSIZE_TYPE_DISCRETE, {{640, 512}, {640, 480}}}};
    controls = {
        {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 50, 0, {}, 50},
        {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 50, 0, {}, 50},
    };
    return true;
  }
  return false;
}

// Writes the next frame into a buffer and reports its size, or returns false when it cannot be
// painted. Called with lock_ held and an index that QBUF has checked.
bool FakeV4L2Camera::fill(uint32_t index, uint32_t& bytesused) {
  if (filled.size() != buffers.size()) filled.assign(buffers.size(), 0);
  // A size of 0 marks a buffer that has had no frame yet, so each one is painted once. Reused
  // frames still count, which keeps sequence numbers rising, but mangle and bytesused_delta are
  // not applied to them.
  if (still && filled[index]) {
    bytesused = filled[index];
    ++frames;
    return true;
  }
  std::vector<uint8_t> frame;
  try {
    frame = testFrame(width, height, pixel_format, frames, marker);
  } catch (const std::exception& e) {
    // Only without the plugin (a board file checks for it before the program starts); said once,
    // as a reader retries.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) std::fprintf(stderr, "fake camera: %s\n", e.what());
    return false;
  }
  // Runs with lock_ held, so the function must not take lock() or call a method that does.
  if (mangle) mangle(frame);
  // Comes after mangle, which may have made the frame longer than the buffer; the copy below would
  // then write past its end.
  frame.resize(std::min(frame.size(), buffers[index].size()));
  std::copy(frame.begin(), frame.end(), buffers[index].begin());
  filled[index] = static_cast<uint32_t>(frame.size());
  // The delta changes the reported size, not the data: a 614400-byte frame with a delta of -100 is
  // reported as 614300, and the next frame is correct again. The sum is signed because the delta
  // may be negative.
  bytesused = static_cast<uint32_t>(static_cast<int>(frame.size()) + bytesused_delta);
  bytesused_delta = 0;
  ++frames;
  return true;
}

int FakeV4L2Camera::ioctl(unsigned plug, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> g(lock_);
  if (plug != plug_) return Fail(ENODEV);
  return answer(request, arg);
}

int FakeV4L2Camera::answer(unsigned long request, void* arg) {
  // Checked first, so a refused request leaves the device's state as it was.
  if (refuse.count(request)) return Fail(EIO);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      std::memset(c, 0, sizeof *c);
      CopyName(c->driver, sizeof c->driver, "fakecam");
      CopyName(c->card, sizeof c->card, card);
      CopyName(c->bus_info, sizeof c->bus_info, "platform:fake");
      c->version = 0x060100;
      c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
      // Describes this node, while capabilities above covers the whole device; the DEVICE_CAPS
      // flag there says that this field is filled in.
      c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      // Programs count the index up from 0 and take EINVAL as the end of the list.
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= formats.size()) return Fail(EINVAL);
      const FakeFormat& ff = formats[f->index];
      f->flags = ff.pixel_format == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
      CopyName(f->description, sizeof f->description, ff.description);
      f->pixelformat = ff.pixel_format;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* s = static_cast<v4l2_frmsizeenum*>(arg);
      auto it = std::find_if(formats.begin(), formats.end(),
                             [&](const FakeFormat& f) { return f.pixel_format == s->pixel_format; });
      if (it == formats.end()) return Fail(EINVAL);
      s->type = it->size_type;
      if (it->size_type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        if (s->index >= it->sizes.size()) return Fail(EINVAL);
        s->discrete.width = it->sizes[s->index].first;
        s->discrete.height = it->sizes[s->index].second;
        return 0;
      }
      // A size range has a single answer, at index 0, read from the list as minimum, maximum and
      // an optional step that defaults to 1.
      if (s->index != 0 || it->sizes.size() < 2) return Fail(EINVAL);
      s->stepwise.min_width = it->sizes[0].first;
      s->stepwise.min_height = it->sizes[0].second;
      s->stepwise.max_width = it->sizes[1].first;
      s->stepwise.max_height = it->sizes[1].second;
      s->stepwise.step_width = it->sizes.size() > 2 ? it->sizes[2].first : 1;
      s->stepwise.step_height = it->sizes.size() > 2 ? it->sizes[2].second : 1;
      return 0;
    }
    case VIDIOC_S_FMT:
    case VIDIOC_G_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (request == VIDIOC_S_FMT) {
        // Existing buffers were sized for the old format, so they must first go, through REQBUFS
        // with a count of 0 or by closing the file.
        if (!buffers.empty()) return Fail(EBUSY);
        auto it = std::find_if(formats.begin(), formats.end(),
                               [&](const FakeFormat& ff) { return ff.pixel_format == f->fmt.pix.pixelformat; });
        // An unknown format is replaced and not refused, as V4L2 drivers commonly do, so the
        // caller has to read back what it got.
        if (it == formats.end()) it = formats.begin();
        if (it == formats.end()) return Fail(EINVAL);
        pixel_format = it->pixel_format;
        // The size is clamped, not matched against the format's list: 5000x8 becomes 1920x16.
        width = std::max<uint32_t>(16, std::min<uint32_t>(f->fmt.pix.width, 1920));
        height = std::max<uint32_t>(16, std::min<uint32_t>(f->fmt.pix.height, 1080));
      }
      // The answer goes into the struct that held the request, so this must follow the reading of
      // the wanted size and format.
      std::memset(&f->fmt.pix, 0, sizeof f->fmt.pix);
      f->fmt.pix.width = width;
      f->fmt.pix.height = height;
      f->fmt.pix.pixelformat = pixel_format;
      f->fmt.pix.field = V4L2_FIELD_NONE;
      // YUYV takes 2 bytes per pixel, so a line of 640 is 1280 bytes; compressed frames have no
      // fixed line length and report 0.
      f->fmt.pix.bytesperline = pixel_format == V4L2_PIX_FMT_YUYV ? width * 2 : 0;
      f->fmt.pix.sizeimage = width * height * 2;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (r->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
      if (streaming) return Fail(EBUSY);
      queued.clear();
      // Frees the old memory at once, so pointers from earlier mappings must not be used after
      // this request.
      buffers.clear();
      // The override may grant more or fewer than asked, but a count of 0 still means release
      // everything.
      if (r->count > 0 && granted_buffers) r->count = granted_buffers;
      buffer_count = r->count;
      // Uses the size set by S_FMT, which therefore has to come first: 640x480 gives 614400 + 4096
      // = 618496 bytes.
      buffer_size = size_t(width) * height * 2 + 4096;
      buffers.assign(buffer_count, std::vector<uint8_t>(buffer_size));
      filled.assign(buffer_count, 0);
      r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= buffer_count) return Fail(EINVAL);
      b->length = static_cast<uint32_t>(buffer_size);
      b->m.offset = static_cast<uint32_t>(b->index * kBufferStride);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= buffer_count) {
        return Fail(EINVAL);
      }
      // A buffer queued twice would be handed out while the driver still holds it for another
      // frame.
      if (std::find(queued.begin(), queued.end(), b->index) != queued.end()) return Fail(EINVAL);
      queued.push_back(b->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
      if (!streaming) return Fail(EINVAL);
      // Never waits, whatever flags the file was opened with; a program is expected to wait for
      // readiness instead.
      if (stall || queued.empty()) return Fail(EAGAIN);
      const uint32_t index = queued.front();
      uint32_t used = 0;
      // The buffer leaves the queue only after it was filled, so after EIO it is still queued and
      // a retry finds it.
      if (!fill(index, used)) return Fail(EIO);
      queued.erase(queued.begin());
      b->index = index;
      b->bytesused = used;
      b->length = static_cast<uint32_t>(buffer_size);
      b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
      // fill() has already counted this frame, so the first gets 0. The count runs on across
      // stream restarts.
      b->sequence = static_cast<uint32_t>(frames - 1);
      if (bad_index_next) {
        bad_index_next = false;
        queued.push_back(index);  // the real buffer stays with the driver
        b->index = buffer_count;
      }
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      streaming = request == VIDIOC_STREAMON;
      if (streaming) stream_on_frames = frames;
      // Stopping returns all buffers to the program, which must queue them again before a restart
      // yields frames. STREAMON keeps what was queued before it.
      if (!streaming) queued.clear();
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      const bool next = q->id & V4L2_CTRL_FLAG_NEXT_CTRL;
      const uint32_t id = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
      const FakeControl* found = nullptr;
      // The list need not be sorted: with the next flag, the loop keeps the smallest id above the
      // one asked for. Asked for the one after 5 among 5, 9 and 7, it takes 9 and then replaces it
      // with 7.
      for (const auto& c : controls) {
        if (next ? c.id > id && (!found || c.id < found->id) : c.id == id) found = &c;
      }
      if (!found) return Fail(EINVAL);
      std::memset(q, 0, sizeof *q);
      q->id = found->id;
      q->type = found->type;
      CopyName(q->name, sizeof q->name, found->name);
      q->minimum = found->minimum;
      q->maximum = found->maximum;
      q->step = found->step;
      q->default_value = found->default_value;
      q->flags = found->flags;
      return 0;
    }
    case VIDIOC_QUERYMENU: {
      auto* m = static_cast<v4l2_querymenu*>(arg);
      for (const auto& c : controls) {
        if (c.id != m->id) continue;
        auto it = c.menu.find(static_cast<int>(m->index));
        if (c.type != V4L2_CTRL_TYPE_MENU || it == c.menu.end()) return Fail(EINVAL);
        CopyName(m->name, sizeof m->name, it->second);
        return 0;
      }
      return Fail(EINVAL);
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      for (auto& fc : controls) {
        if (fc.id != c->id) continue;
        if (fc.flags & V4L2_CTRL_FLAG_DISABLED) return Fail(EINVAL);
        if (request == VIDIOC_G_CTRL) {
          if (!fc.readable) return Fail(EIO);
          c->value = fc.value;
          return 0;
        }
        // A value out of range is refused, not clamped, and leaves both the control and the record
        // of writes untouched.
        if (c->value < fc.minimum || c->value > fc.maximum) return Fail(ERANGE);
        fc.value = c->value;
        control_writes.push_back({c->id, c->value, frames});
        return 0;
      }
      return Fail(EINVAL);
    }
    default:
      return Fail(ENOTTY);
  }
}

}  // namespace korva::sim
