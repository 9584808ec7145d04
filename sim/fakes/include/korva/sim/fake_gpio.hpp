// A fake GPIO character device answering the v1 line-handle ioctls of <linux/gpio.h>:
// GPIO_GET_CHIPINFO_IOCTL, GPIO_GET_LINEINFO_IOCTL, GPIO_GET_LINEHANDLE_IOCTL and, on the
// handle it returns, GPIOHANDLE_GET_LINE_VALUES_IOCTL / GPIOHANDLE_SET_LINE_VALUES_IOCTL.
//
//   auto chip = korva::sim::FakeGpioChip::install("/dev/gpiochip7", 16);
//   chip->set_input(8, true);          // level an input line reads
//   bool driven = chip->value(3);      // level an output line was set to
//
// Requested lines are busy (EBUSY) until their handle is closed. set_fault(request, errno)
// makes every later ioctl with that request fail, on the chip or on its handles.
//
// GPIO_GET_LINEEVENT_IOCTL gives a line-event file: each level change made with set_input()
// queues one struct gpioevent_data (the edges the request asked for; at most 16 pending, as
// the kernel keeps), the file polls readable while one is pending, read() returns whole
// records (EAGAIN when none is pending, EINVAL for less than one record) and
// GPIOHANDLE_GET_LINE_VALUES_IOCTL on it reads the level. Levels are raw (no active-low).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korva/hostio_fake.hpp>

namespace korva::sim {

class GpioLineEvents;

class FakeGpioChip : public korva::hostio::FakeDevice,
                     public std::enable_shared_from_this<FakeGpioChip> {
 public:
  struct Line {
    bool value = false;
    bool output = false;
    bool requested = false;
    uint32_t flags = 0;  // request flags of the current holder
    std::string consumer;
    std::string name;
  };

  static std::shared_ptr<FakeGpioChip> install(const std::string& system_path, unsigned lines,
                                               const std::string& label = "fake-gpio");
  FakeGpioChip(std::string name, std::string label, unsigned lines);

  unsigned line_count() const;
  void set_input(unsigned line, bool level);
  bool value(unsigned line) const;
  Line line(unsigned line) const;
  void set_line_name(unsigned line, const std::string& name);
  void set_fault(unsigned long request, int err);
  // Asked before every ioctl on the chip's line handles and event files, without the chip's
  // lock: a nonzero result fails the call with that errno. Set before the chip is used.
  void set_handle_gate(std::function<int()> gate) { handle_gate_ = std::move(gate); }
  // Line handles and line-event files currently open.
  size_t open_handles() const;

  std::shared_ptr<korva::hostio::FakeFile> open(int flags) override;

  // Used by the chip's open files.
  int chip_ioctl(unsigned long request, void* arg);
  int handle_ioctl(const std::vector<unsigned>& offsets, unsigned long request, void* arg);
  void release(const std::vector<unsigned>& offsets);

 private:
  int fault(unsigned long request) const;

  mutable std::mutex lock_;
  std::string name_;
  std::string label_;
  std::vector<Line> lines_;
  std::map<unsigned long, int> faults_;
  std::function<int()> handle_gate_;
  std::map<unsigned, std::weak_ptr<GpioLineEvents>> events_;
  size_t handles_ = 0;
};

}  // namespace korva::sim
