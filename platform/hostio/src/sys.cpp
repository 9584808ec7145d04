/*
 * Routes device system calls to a registered fake or to libc. open() and socket() look for a fake
 * by system path or socket domain and enter the file it yields in a table under its kernel
 * descriptor; later calls on that descriptor find it there, and the rest go to libc. One
 * process-wide registry holds the tables behind a mutex, with a lock-free bitmap in front that
 * rules out real descriptors cheaply. The mutex is not recursive, so what a fake needs is copied
 * out under it and its operation runs after the release.
 */
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "korva/hostio.hpp"
#include "korva/hostio_fake.hpp"

namespace korva::hostio {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<FakeDevice>> devices;
  std::map<int, FakeSocketFactory> sockets;
  std::unordered_map<int, std::shared_ptr<FakeFile>> files;
  // Keyed by the start address of the mapping. Each entry holds a reference, so a file closed
  // while still mapped lives on until munmap().
  std::map<void*, std::shared_ptr<FakeFile>> mappings;
  // Lets production paths skip the lock entirely when no fake was ever registered.
  std::atomic<bool> active{false};
};

// Descriptors of fakes, checked without a lock or an allocation: the board simulator sends every
// libc call here, some from signal handlers. Higher descriptors take the registry's lock.
constexpr int kTrackedFds = 4096;
std::atomic<uint64_t> g_fake_fds[kTrackedFds / 64];

// Called with the registry lock held, so the bit changes together with the files table. Descriptor
// 130, for example, is bit 2 of word 2.
void track(int fd, bool fake) {
  if (fd < 0 || fd >= kTrackedFds) return;
  const uint64_t bit = uint64_t{1} << (fd % 64);
  if (fake) g_fake_fds[fd / 64].fetch_or(bit, std::memory_order_release);
  else g_fake_fds[fd / 64].fetch_and(~bit, std::memory_order_release);
}

bool maybe_fake(int fd) {
  if (fd < 0) return false;
  // Only a "perhaps": no bit exists for these, so the files table has to decide.
  if (fd >= kTrackedFds) return true;
  return (g_fake_fds[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1u;
}

Registry& registry() {
  static Registry* r = new Registry;  // outlives static destructors that may still close fds
  return *r;
}

// Depth of fake operations on this thread (see fake::in_call()).
thread_local int t_in_call = 0;
// A depth rather than a flag, because operations nest: a fake's ioctl may drop the last reference
// to another file, whose destructor enters and leaves its own InCall.
struct InCall {
  InCall() { ++t_in_call; }
  ~InCall() { --t_in_call; }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;
};

// Hands back a shared reference, so a close() on another thread cannot destroy the file while the
// caller is still inside one of its operations.
std::shared_ptr<FakeFile> lookup(int fd) {
  if (!maybe_fake(fd)) return nullptr;
  Registry& r = registry();
  if (!r.active.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.files.find(fd);
  return it == r.files.end() ? nullptr : it->second;
}

}  // namespace

// ---- FakeFile ----

FakeFile::FakeFile() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), eventfd_(true) {}
FakeFile::FakeFile(int own_fd) : fd_(own_fd), eventfd_(false) {}
FakeFile::~FakeFile() {
  InCall in;
  if (fd_ >= 0) ::close(fd_);
}

ssize_t FakeFile::read(void* buf, size_t count) {
  if (!eventfd_) return ::read(fd_, buf, count);
  errno = EINVAL;
  return -1;
}
ssize_t FakeFile::write(const void* buf, size_t count) {
  if (!eventfd_) return ::write(fd_, buf, count);
  errno = EINVAL;
  return -1;
}
int FakeFile::ioctl(unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}
// Reaches the kernel for an eventfd as well, so descriptor flags can be read and changed on either
// backing.
int FakeFile::fcntl(int cmd, long arg) { return ::fcntl(fd_, cmd, arg); }
void* FakeFile::mmap(void*, size_t, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}
int FakeFile::munmap(void* addr, size_t length) { return ::munmap(addr, length); }
int FakeFile::bind(const struct sockaddr*, socklen_t) {
  errno = ENOTSOCK;
  return -1;
}
int FakeFile::setsockopt(int, int, const void*, socklen_t) {
  errno = ENOTSOCK;
  return -1;
}

void FakeFile::set_readable(bool readable) {
  if (!eventfd_) return;
  InCall in;
  // The eventfd is non-blocking, so draining a count that is already zero fails at once instead of
  // hanging.
  uint64_t v = 0;
  if (readable) {
    // Only one count outstanding: drain first, then signal.
    (void)!::read(fd_, &v, sizeof v);
    v = 1;
    (void)!::write(fd_, &v, sizeof v);
  } else {
    (void)!::read(fd_, &v, sizeof v);
  }
}

// ---- registry ----

namespace fake {

void add_device(const std::string& path, std::shared_ptr<FakeDevice> device) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.devices[path] = std::move(device);
  r.active.store(true, std::memory_order_release);
}

void remove_device(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.devices.erase(path);
}

void add_socket_domain(int domain, FakeSocketFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.sockets[domain] = std::move(factory);
  r.active.store(true, std::memory_order_release);
}

void remove_socket_domain(int domain) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.sockets.erase(domain);
}

void clear() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // Files and mappings stay, and so does active: lookup() must still find the descriptors that are
  // open.
  r.devices.clear();
  r.sockets.clear();
}

int adopt(std::shared_ptr<FakeFile> file) {
  // A negative descriptor means the file has no kernel descriptor behind it, for example because
  // eventfd() failed in the constructor.
  if (!file || file->fd() < 0) {
    errno = EMFILE;
    return -1;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // Taken before the move below, which leaves file empty.
  const int fd = file->fd();
  r.files[fd] = std::move(file);
  track(fd, true);
  r.active.store(true, std::memory_order_release);
  return fd;
}

std::shared_ptr<FakeFile> find(int fd) { return lookup(fd); }

bool in_call() { return t_in_call > 0; }

size_t open_count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.files.size();
}

}  // namespace fake

// ---- system calls ----

int open(const char* pathname, int flags, mode_t mode) {
  Registry& r = registry();
  if (r.active.load(std::memory_order_acquire) && pathname != nullptr) {
    std::shared_ptr<FakeDevice> dev;
    {
      std::lock_guard<std::mutex> g(r.lock);
      // Accepts the path with or without the board root: with root "/tmp/b", both "/dev/i2c-1" and
      // "/tmp/b/dev/i2c-1" find the device registered as "/dev/i2c-1".
      auto it = r.devices.find(system_path(pathname));
      if (it != r.devices.end()) dev = it->second;
    }
    if (dev) {
      // Cleared so that a refusal that sets no errno can be told apart and gets ENODEV below, not
      // a leftover value.
      errno = 0;
      InCall in;
      std::shared_ptr<FakeFile> file = dev->open(flags);
      if (!file) {
        if (errno == 0) errno = ENODEV;
        return -1;
      }
      return fake::adopt(std::move(file));
    }
  }
  // path() takes a std::string, which must not be built from a null pointer, so the error is
  // raised here.
  if (pathname == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::open(path(pathname).c_str(), flags, mode);
}

int close(int fd) {
  Registry& r = registry();
  // The bitmap comes first, so closing a real descriptor below kTrackedFds takes no lock.
  if (maybe_fake(fd) && r.active.load(std::memory_order_acquire)) {
    std::shared_ptr<FakeFile> file;
    {
      std::lock_guard<std::mutex> g(r.lock);
      auto it = r.files.find(fd);
      if (it != r.files.end()) {
        // Moved out to a variable that outlives the lock, so the destructor runs unlocked. The
        // entry must go before the kernel closes the descriptor: once closed, its number can be
        // reused at once, and a new real file would be taken for this fake.
        file = std::move(it->second);
        r.files.erase(it);
        track(fd, false);
      }
    }
    // The kernel descriptor goes with the last holder of the file, after it left the table.
    if (file) return 0;
  }
  return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (auto f = lookup(fd)) {
    InCall in;
    return f->read(buf, count);
  }
  return ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (auto f = lookup(fd)) {
    InCall in;
    return f->write(buf, count);
  }
  return ::write(fd, buf, count);
}

int ioctl(int fd, unsigned long request, void* arg) {
  if (auto f = lookup(fd)) {
    InCall in;
    return f->ioctl(request, arg);
  }
  return ::ioctl(fd, request, arg);
}

int fcntl(int fd, int cmd, long arg) {
  if (auto f = lookup(fd)) {
    InCall in;
    return f->fcntl(cmd, arg);
  }
  return ::fcntl(fd, cmd, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (auto f = lookup(fd)) {
    void* p;
    {
      InCall in;
      p = f->mmap(addr, length, prot, flags, offset);
    }
    // munmap() receives only an address, so the owner is recorded here. A failed mapping leaves no
    // entry.
    if (p != MAP_FAILED) {
      Registry& r = registry();
      std::lock_guard<std::mutex> g(r.lock);
      r.mappings[p] = f;
    }
    return p;
  }
  return ::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
  Registry& r = registry();
  if (r.active.load(std::memory_order_acquire)) {
    std::shared_ptr<FakeFile> f;
    {
      std::lock_guard<std::mutex> g(r.lock);
      // Matches the exact start address only; an address inside a mapping goes to libc.
      auto it = r.mappings.find(addr);
      if (it != r.mappings.end()) {
        f = std::move(it->second);
        r.mappings.erase(it);
      }
    }
    if (f) {
      InCall in;
      return f->munmap(addr, length);
    }
  }
  return ::munmap(addr, length);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) { return ::poll(fds, nfds, timeout_ms); }

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
  return ::select(nfds, readfds, writefds, exceptfds, timeout);
}

int socket(int domain, int type, int protocol) {
  Registry& r = registry();
  if (r.active.load(std::memory_order_acquire)) {
    // Copied so that it can run unlocked; it stays empty when the domain has no fake, and the call
    // then falls through to libc.
    FakeSocketFactory factory;
    {
      std::lock_guard<std::mutex> g(r.lock);
      auto it = r.sockets.find(domain);
      if (it != r.sockets.end()) factory = it->second;
    }
    if (factory) {
      errno = 0;
      InCall in;
      std::shared_ptr<FakeFile> file = factory(type, protocol);
      if (!file) {
        if (errno == 0) errno = EAFNOSUPPORT;
        return -1;
      }
      return fake::adopt(std::move(file));
    }
  }
  return ::socket(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* addr, socklen_t addrlen) {
  if (auto f = lookup(fd)) {
    InCall in;
    return f->bind(addr, addrlen);
  }
  return ::bind(fd, addr, addrlen);
}

int setsockopt(int fd, int level, int optname, const void* optval, socklen_t optlen) {
  if (auto f = lookup(fd)) {
    InCall in;
    return f->setsockopt(level, optname, optval, optlen);
  }
  return ::setsockopt(fd, level, optname, optval, optlen);
}

}  // namespace korva::hostio
