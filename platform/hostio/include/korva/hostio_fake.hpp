// Fake devices behind the device system-call layer of <korva/hostio.hpp>.
//
// A test registers a FakeDevice under a system path ("/dev/i2c-1") or a FakeSocketFactory under a
// socket domain (PF_CAN). Every open of that path, or socket of that domain, then yields a
// FakeFile: one open file description with its own state. Its descriptor is a real kernel
// descriptor (an eventfd by default, or one the fake brings, e.g. a socketpair end), so fake
// descriptors never collide with real ones and poll/select work on them: a fake marks itself
// readable with set_readable(). read/write/ioctl/mmap/bind on that descriptor go to the FakeFile.
//
// All functions are thread-safe. FakeFile calls run without the registry lock, so a fake may
// adopt() new files from inside ioctl (GPIO line handles do). Fakes guard their own state.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace korva::hostio {

class FakeFile {
 public:
  // Backed by a fresh non-blocking eventfd.
  FakeFile();
  // Backed by a descriptor the fake owns (closed when the file goes).
  explicit FakeFile(int own_fd);
  virtual ~FakeFile();
  FakeFile(const FakeFile&) = delete;
  FakeFile& operator=(const FakeFile&) = delete;

  int fd() const { return fd_; }

  // Defaults fail like a device without the operation (EINVAL / ENOTTY / ENODEV), except
  // read/write/fcntl on an own descriptor, which go to that descriptor.
  virtual ssize_t read(void* buf, size_t count);
  virtual ssize_t write(const void* buf, size_t count);
  virtual int ioctl(unsigned long request, void* arg);
  virtual int fcntl(int cmd, long arg);
  virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset);
  virtual int munmap(void* addr, size_t length);
  virtual int bind(const struct sockaddr* addr, socklen_t addrlen);
  virtual int setsockopt(int level, int optname, const void* optval, socklen_t optlen);

 protected:
  // Readiness seen by poll/select (eventfd backing only).
  void set_readable(bool readable);

 private:
  int fd_;
  bool eventfd_;
};

class FakeDevice {
 public:
  virtual ~FakeDevice() = default;
  // One open(); return nullptr and set errno to refuse it.
  virtual std::shared_ptr<FakeFile> open(int flags) = 0;
};

using FakeSocketFactory = std::function<std::shared_ptr<FakeFile>(int type, int protocol)>;

namespace fake {

// Register under a system path (as device code passes it, before root resolution).
void add_device(const std::string& system_path, std::shared_ptr<FakeDevice> device);
void remove_device(const std::string& system_path);
void add_socket_domain(int domain, FakeSocketFactory factory);
void remove_socket_domain(int domain);
// Forget every device and socket domain (files already open stay usable until closed).
void clear();

// Give a file a descriptor in the table (used by fakes that create files, e.g. line handles).
int adopt(std::shared_ptr<FakeFile> file);
// The fake behind a descriptor, or nullptr for a real one.
std::shared_ptr<FakeFile> find(int fd);
// Descriptors of fakes currently open (leak checks in tests).
size_t open_count();
// True while the calling thread runs inside a fake's operation (open, read, ioctl, ..., a
// readiness change, a file's destruction). The board simulator's libc interposers send such
// calls straight to libc, so a fake's own use of its descriptor never comes back to it.
bool in_call();

}  // namespace fake
}  // namespace korva::hostio
