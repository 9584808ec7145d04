/*
 * Simulates a Linux GPIO chip behind the line handle and line event ioctls. A test installs a chip
 * at a device path; files opened there send their ioctls to chip_ioctl, which answers queries and
 * hands out line handles and event files as new descriptors. Those files share ownership of the
 * chip, pass their own ioctls to handle_ioctl and give their lines back through release() when
 * destroyed. Line state and faults sit under the chip's lock_, while each event file guards its
 * queue with a lock of its own. set_input plays the outside world and feeds both.
 */
#include "korva/sim/fake_gpio.hpp"

#include <linux/gpio.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace korva::sim {

// The event file of one line requested with GPIO_GET_LINEEVENT_IOCTL.
class GpioLineEvents : public korva::hostio::FakeFile {
 public:
  // When 16 events wait unread, a further edge is dropped and the older ones stay.
  static constexpr size_t kMaxPending = 16;

  GpioLineEvents(std::shared_ptr<FakeGpioChip> chip, unsigned offset, uint32_t eventflags)
      : chip_(std::move(chip)), offset_(offset), eventflags_(eventflags) {}
  // release() takes the chip's lock_, so the last reference to this object must not go while that
  // lock is held.
  ~GpioLineEvents() override { chip_->release({offset_}); }

  int ioctl(unsigned long request, void* arg) override { return chip_->handle_ioctl({offset_}, request, arg); }

  ssize_t read(void* buf, size_t count) override {
    // Only whole events are returned: where an event takes 16 bytes, a 40-byte buffer gets at most
    // two.
    if (count < sizeof(gpioevent_data)) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> g(lock_);
    // An empty queue fails at once instead of blocking, so a reader has to wait for readiness
    // first.
    if (pending_.empty()) {
      errno = EAGAIN;
      return -1;
    }
    size_t n = 0;
    auto* out = static_cast<gpioevent_data*>(buf);
    for (; n < count / sizeof(gpioevent_data) && !pending_.empty(); ++n) {
      out[n] = pending_.front();
      pending_.pop_front();
    }
    // Changed under the same lock as the queue; otherwise an edge arriving in between could have
    // its readable mark wiped out.
    set_readable(!pending_.empty());
    return static_cast<ssize_t>(n * sizeof(gpioevent_data));
  }

  void edge(bool rising) {
    // An edge the requester did not ask for leaves no event and no readable mark.
    if (!(eventflags_ & (rising ? GPIOEVENT_REQUEST_RISING_EDGE : GPIOEVENT_REQUEST_FALLING_EDGE))) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    gpioevent_data e{};
    // Nanoseconds on the monotonic clock: 2 s and 5 ns become 2000000005.
    e.timestamp = static_cast<__u64>(now.tv_sec) * 1000000000ull + static_cast<__u64>(now.tv_nsec);
    e.id = rising ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
    std::lock_guard<std::mutex> g(lock_);
    if (pending_.size() < kMaxPending) pending_.push_back(e);
    set_readable(true);
  }

 private:
  std::shared_ptr<FakeGpioChip> chip_;
  unsigned offset_;
  uint32_t eventflags_;
  std::mutex lock_;
  std::deque<gpioevent_data> pending_;
};

namespace {

int fail(int err) {
  errno = err;
  return -1;
}

// Holds a set of requested lines for as long as the object lives. The order of the offsets
// matters: entry i of the value arrays belongs to offsets_[i].
class LineHandle : public korva::hostio::FakeFile {
 public:
  LineHandle(std::shared_ptr<FakeGpioChip> chip, std::vector<unsigned> offsets)
      : chip_(std::move(chip)), offsets_(std::move(offsets)) {}
  ~LineHandle() override { chip_->release(offsets_); }
  int ioctl(unsigned long request, void* arg) override { return chip_->handle_ioctl(offsets_, request, arg); }

 private:
  std::shared_ptr<FakeGpioChip> chip_;
  std::vector<unsigned> offsets_;
};

class ChipFile : public korva::hostio::FakeFile {
 public:
  explicit ChipFile(std::shared_ptr<FakeGpioChip> chip) : chip_(std::move(chip)) {}
  int ioctl(unsigned long request, void* arg) override { return chip_->chip_ioctl(request, arg); }

 private:
  std::shared_ptr<FakeGpioChip> chip_;
};

void copy_name(char* dst, size_t n, const std::string& src) {
  // Zeroes the whole field and copies at most n - 1 characters, so the result is terminated: a
  // 32-byte field keeps 31 characters of a longer name.
  std::memset(dst, 0, n);
  std::strncpy(dst, src.c_str(), n - 1);
}

}  // namespace

std::shared_ptr<FakeGpioChip> FakeGpioChip::install(const std::string& system_path, unsigned lines,
                                                    const std::string& label) {
  // "/dev/gpiochip0" gives the name "gpiochip0". Without a slash, npos + 1 wraps to 0 and the
  // whole path becomes the name.
  const auto slash = system_path.find_last_of('/');
  // The chip has to be owned by a shared_ptr, because open() and the line requests call
  // shared_from_this().
  auto chip = std::make_shared<FakeGpioChip>(system_path.substr(slash + 1), label, lines);
  korva::hostio::fake::add_device(system_path, chip);
  return chip;
}

FakeGpioChip::FakeGpioChip(std::string name, std::string label, unsigned lines)
    : name_(std::move(name)), label_(std::move(label)), lines_(lines) {}

unsigned FakeGpioChip::line_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<unsigned>(lines_.size());
}

void FakeGpioChip::set_input(unsigned line, bool level) {
  // Declared outside the block so that it outlives the guard: if this turns out to be the last
  // reference, its destructor calls release(), which locks lock_ again.
  std::shared_ptr<GpioLineEvents> events;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Only a change makes an edge: setting a low line high twice gives one rising event. A line
    // out of range is ignored.
    if (line >= lines_.size() || lines_[line].value == level) {
      if (line < lines_.size()) lines_[line].value = level;
      return;
    }
    lines_[line].value = level;
    auto it = events_.find(line);
    // events_ does not keep the event file alive; lock() gives null once the file is gone.
    if (it != events_.end()) events = it->second.lock();
  }
  if (events) events->edge(level);
}

bool FakeGpioChip::value(unsigned line) const {
  std::lock_guard<std::mutex> g(lock_);
  return line < lines_.size() && lines_[line].value;
}

FakeGpioChip::Line FakeGpioChip::line(unsigned line) const {
  std::lock_guard<std::mutex> g(lock_);
  return line < lines_.size() ? lines_[line] : Line{};
}

void FakeGpioChip::set_line_name(unsigned line, const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  if (line < lines_.size()) lines_[line].name = name;
}

void FakeGpioChip::set_fault(unsigned long request, int err) {
  std::lock_guard<std::mutex> g(lock_);
  // A fault stays in force for its request number until it is set to 0.
  if (err == 0) faults_.erase(request);
  else faults_[request] = err;
}

size_t FakeGpioChip::open_handles() const {
  std::lock_guard<std::mutex> g(lock_);
  return handles_;
}

std::shared_ptr<korva::hostio::FakeFile> FakeGpioChip::open(int) {
  return std::make_shared<ChipFile>(shared_from_this());
}

// Reads faults_ without locking, so the caller must hold lock_. 0 means no fault is set.
int FakeGpioChip::fault(unsigned long request) const {
  auto it = faults_.find(request);
  return it == faults_.end() ? 0 : it->second;
}

int FakeGpioChip::chip_ioctl(unsigned long request, void* arg) {
  // A unique_lock, because the two request cases must let go of it before they call adopt.
  std::unique_lock<std::mutex> g(lock_);
  // Checked ahead of the argument, so a fault set by the test wins even over a null pointer.
  if (int e = fault(request)) return fail(e);
  if (arg == nullptr) return fail(EFAULT);
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      auto* info = static_cast<gpiochip_info*>(arg);
      copy_name(info->name, sizeof info->name, name_);
      copy_name(info->label, sizeof info->label, label_);
      info->lines = static_cast<__u32>(lines_.size());
      return 0;
    }
    case GPIO_GET_LINEINFO_IOCTL: {
      auto* info = static_cast<gpioline_info*>(arg);
      if (info->line_offset >= lines_.size()) return fail(EINVAL);
      const Line& l = lines_[info->line_offset];
      info->flags = 0;
      // The KERNEL flag is how this interface marks a line as in use.
      if (l.requested) info->flags |= GPIOLINE_FLAG_KERNEL;
      if (l.output) info->flags |= GPIOLINE_FLAG_IS_OUT;
      if (l.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) info->flags |= GPIOLINE_FLAG_ACTIVE_LOW;
      copy_name(info->name, sizeof info->name, l.name);
      copy_name(info->consumer, sizeof info->consumer, l.requested ? l.consumer : "");
      return 0;
    }
    case GPIO_GET_LINEHANDLE_IOCTL: {
      auto* req = static_cast<gpiohandle_request*>(arg);
      if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return fail(EINVAL);
      const bool out = (req->flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
      if (out && (req->flags & GPIOHANDLE_REQUEST_INPUT)) return fail(EINVAL);
      std::vector<unsigned> offsets;
      // This pass only checks and collects; line state changes in the second loop, so a refused
      // request leaves every line as it was.
      for (__u32 i = 0; i < req->lines; ++i) {
        const unsigned off = req->lineoffsets[i];
        if (off >= lines_.size()) return fail(EINVAL);
        if (lines_[off].requested) return fail(EBUSY);
        offsets.push_back(off);
      }
      // The label may fill its field without a terminator; the extra zero byte supplies one.
      char consumer[GPIO_MAX_NAME_SIZE + 1] = {};
      std::memcpy(consumer, req->consumer_label, GPIO_MAX_NAME_SIZE);
      for (__u32 i = 0; i < req->lines; ++i) {
        Line& l = lines_[offsets[i]];
        l.requested = true;
        l.flags = req->flags;
        l.consumer = consumer;
        // With neither direction flag the line keeps the direction it had.
        if (req->flags & (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT)) l.output = out;
        // Any nonzero default counts as high. Inputs keep the level set so far.
        if (out) l.value = req->default_values[i] != 0;
      }
      // Counted before the handle exists, because its destructor subtracts one through release();
      // a handle that is dropped then leaves the count balanced.
      ++handles_;
      // If adopt fails and the handle is destroyed, release() locks lock_ again, which would
      // deadlock if it were still held.
      g.unlock();
      const int fd = korva::hostio::fake::adopt(std::make_shared<LineHandle>(shared_from_this(), offsets));
      if (fd < 0) return -1;
      req->fd = fd;
      return 0;
    }
    case GPIO_GET_LINEEVENT_IOCTL: {
      auto* req = static_cast<gpioevent_request*>(arg);
      const uint32_t edges = GPIOEVENT_REQUEST_RISING_EDGE | GPIOEVENT_REQUEST_FALLING_EDGE;
      if (req->lineoffset >= lines_.size() || (req->eventflags & ~edges) ||
          (req->handleflags & GPIOHANDLE_REQUEST_OUTPUT))
        return fail(EINVAL);
      Line& l = lines_[req->lineoffset];
      if (l.requested) return fail(EBUSY);
      char consumer[GPIO_MAX_NAME_SIZE + 1] = {};
      std::memcpy(consumer, req->consumer_label, GPIO_MAX_NAME_SIZE);
      l.requested = true;
      // Events are for inputs, so the input flag is added even if the caller left it out.
      l.flags = req->handleflags | GPIOHANDLE_REQUEST_INPUT;
      l.consumer = consumer;
      l.output = false;
      ++handles_;
      auto events = std::make_shared<GpioLineEvents>(shared_from_this(), req->lineoffset, req->eventflags);
      events_[req->lineoffset] = events;
      g.unlock();
      const int fd = korva::hostio::fake::adopt(events);
      if (fd < 0) return -1;
      req->fd = fd;
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

int FakeGpioChip::handle_ioctl(const std::vector<unsigned>& offsets, unsigned long request, void* arg) {
  // Runs before lock_ is taken, so the gate may itself call chip methods that lock. A nonzero
  // result becomes the errno of the call.
  if (handle_gate_) {
    if (int e = handle_gate_()) return fail(e);
  }
  std::lock_guard<std::mutex> g(lock_);
  if (int e = fault(request)) return fail(e);
  if (arg == nullptr) return fail(EFAULT);
  auto* data = static_cast<gpiohandle_data*>(arg);
  switch (request) {
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
      // Clears the whole array, so entries beyond the requested lines read as 0.
      std::memset(data, 0, sizeof *data);
      for (size_t i = 0; i < offsets.size(); ++i) data->values[i] = lines_[offsets[i]].value ? 1 : 0;
      return 0;
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
      // Every line is checked before one is written, so a refused call changes no level.
      for (unsigned off : offsets)
        if (!lines_[off].output) return fail(EPERM);
      for (size_t i = 0; i < offsets.size(); ++i) lines_[offsets[i]].value = data->values[i] != 0;
      return 0;
    default:
      return fail(ENOTTY);
  }
}

void FakeGpioChip::release(const std::vector<unsigned>& offsets) {
  std::lock_guard<std::mutex> g(lock_);
  for (unsigned off : offsets) {
    // Only the claim is given up: level, direction and flags stay as the last user left them.
    lines_[off].requested = false;
    lines_[off].consumer.clear();
    events_.erase(off);
  }
  if (handles_ > 0) --handles_;
}

}  // namespace korva::sim
