// libc entry points routed to the simulated board. Everything that is not a simulated device
// goes to the next definition (libc, or a sanitizer's interceptor before it).
//
// Fake descriptors are real kernel descriptors (eventfds, socketpairs), so poll, ppoll and
// select work on them unrouted, and a wait in them is interrupted by signals as on hardware.
// Calls made while a fake runs (hostio::fake::in_call()) or while this file is inside hostio go
// straight to libc: a fake's own use of its descriptor must never come back to it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korva/hostio.hpp>
#include <korva/hostio_fake.hpp>

#include "routes.hpp"

namespace hio = korva::hostio;
using korva::sim::board::detail::routes;

namespace {

struct Real {
  int (*openat)(int, const char*, int, ...);
  int (*close)(int);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  int (*ioctl)(int, unsigned long, ...);
  void* (*mmap)(void*, size_t, int, int, int, off_t);
  int (*munmap)(void*, size_t);
  int (*stat)(const char*, struct stat*);
  int (*lstat)(const char*, struct stat*);
  int (*access)(const char*, int);
  char* (*realpath)(const char*, char*);
};

Real g_real;  // constant-initialised: usable before any constructor
std::atomic<bool> g_resolved{false};
__attribute__((tls_model("initial-exec"))) thread_local bool t_resolving = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_inside = false;

template <class F>
void next(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// dlsym may allocate, and the allocator may map memory: calls made meanwhile use system calls.
void resolve() {
  if (g_resolved.load(std::memory_order_acquire) || t_resolving) return;
  t_resolving = true;
  next(g_real.openat, "openat");
  next(g_real.close, "close");
  next(g_real.read, "read");
  next(g_real.write, "write");
  next(g_real.ioctl, "ioctl");
  next(g_real.mmap, "mmap");
  next(g_real.munmap, "munmap");
  next(g_real.stat, "stat");
  next(g_real.lstat, "lstat");
  next(g_real.access, "access");
  next(g_real.realpath, "realpath");
  t_resolving = false;
  g_resolved.store(true, std::memory_order_release);
}

__attribute__((constructor(101))) void resolve_early() { resolve(); }

int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  resolve();
  if (g_real.openat) return g_real.openat(dirfd, path, flags, mode);
  return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}
int real_close(int fd) {
  resolve();
  return g_real.close ? g_real.close(fd) : static_cast<int>(syscall(SYS_close, fd));
}
ssize_t real_read(int fd, void* buf, size_t n) {
  resolve();
  return g_real.read ? g_real.read(fd, buf, n) : syscall(SYS_read, fd, buf, n);
}
ssize_t real_write(int fd, const void* buf, size_t n) {
  resolve();
  return g_real.write ? g_real.write(fd, buf, n) : syscall(SYS_write, fd, buf, n);
}
int real_ioctl(int fd, unsigned long request, void* arg) {
  resolve();
  return g_real.ioctl ? g_real.ioctl(fd, request, arg) : static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
void* real_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  resolve();
  if (g_real.mmap) return g_real.mmap(addr, len, prot, flags, fd, off);
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}
int real_munmap(void* addr, size_t len) {
  resolve();
  return g_real.munmap ? g_real.munmap(addr, len) : static_cast<int>(syscall(SYS_munmap, addr, len));
}
int real_stat(const char* path, struct stat* st, bool follow) {
  resolve();
  auto fn = follow ? g_real.stat : g_real.lstat;
  if (fn) return fn(path, st);
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW));
}
int real_access(const char* path, int mode) {
  resolve();
  return g_real.access ? g_real.access(path, mode) : static_cast<int>(syscall(SYS_faccessat, AT_FDCWD, path, mode));
}

// Set by the loader before it builds the board. Until then every call goes to the next
// definition: ThreadSanitizer's runtime calls libc (mmap, open) while it starts, before any
// instrumented code (hostio, the routes) may run, which is why this file is built without it.
std::atomic<bool> g_armed{false};

bool passthrough() { return !g_armed.load(std::memory_order_acquire) || t_inside || hio::fake::in_call(); }

struct Inside {
  Inside() { t_inside = true; }
  ~Inside() { t_inside = false; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

enum class Route { kNone, kDevice, kRootFile };

// The system path a libc caller named, as a key of the routes: "/dev/video0" and
// "$KORVA_ROOT/dev/video0" are the same device.
Route route_of(int dirfd, const char* path, std::string& key) {
  auto& r = routes();
  if (path == nullptr || !r.ready.load(std::memory_order_acquire)) return Route::kNone;
  if (path[0] != '/') {
    (void)dirfd;  // devices are only ever named by absolute paths
    return Route::kNone;
  }
  key = path;
  if (key.size() > r.root.size() && key.compare(0, r.root.size(), r.root) == 0 && key[r.root.size()] == '/')
    key.erase(0, r.root.size());
  if (r.devices.count(key)) return Route::kDevice;
  if (r.root_files.count(key)) return Route::kRootFile;
  return Route::kNone;
}

// Fake mappings made through libc mmap, so munmap knows which to hand to hostio. A fixed table:
// munmap runs inside the allocator, where nothing may allocate or take a lock it could hold.
constexpr int kMappings = 256;
std::atomic<void*> g_mappings[kMappings];

void remember_mapping(void* p) {
  for (auto& slot : g_mappings) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, p)) return;
  }
}

bool forget_mapping(void* p) {
  for (auto& slot : g_mappings) {
    void* expected = p;
    if (slot.load(std::memory_order_relaxed) == p && slot.compare_exchange_strong(expected, nullptr)) return true;
  }
  return false;
}

bool is_fake(int fd) { return fd >= 0 && !passthrough() && hio::fake::find(fd) != nullptr; }

// A file (not a fake) set failing or slow in the faults file; 0 for every other descriptor.
int file_fault(int fd) {
  if (passthrough() || !korva::sim::board::detail::file_faults_set()) return 0;
  return korva::sim::board::detail::file_gate(fd);
}

int do_open(int dirfd, const char* path, int flags, mode_t mode) {
  std::string key;
  const Route route = passthrough() ? Route::kNone : route_of(dirfd, path, key);
  switch (route) {
    case Route::kDevice: {
      Inside in;
      return hio::open(key.c_str(), flags, mode);
    }
    case Route::kRootFile:
      return real_openat(AT_FDCWD, (routes().root + key).c_str(), flags, mode);
    case Route::kNone:
      break;
  }
  return real_openat(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

template <class Stat>
int device_stat(const std::string& key, Stat* st) {
  const auto numbers = routes().devices.at(key);
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_nlink = 1;
  st->st_rdev = makedev(numbers.first, numbers.second);
  st->st_blksize = 4096;
  return 0;
}

int do_stat(const char* path, struct stat* st, bool follow) {
  std::string key;
  switch (passthrough() ? Route::kNone : route_of(AT_FDCWD, path, key)) {
    case Route::kDevice:
      return device_stat(key, st);
    case Route::kRootFile:
      return real_stat((routes().root + key).c_str(), st, follow);
    case Route::kNone:
      break;
  }
  return real_stat(path, st, follow);
}

}  // namespace

namespace korva::sim::board::detail {
void arm_interposers() { g_armed.store(true, std::memory_order_release); }
}  // namespace korva::sim::board::detail

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dirfd, path, flags, mode);
}

// Fortified builds call these instead.
int __open_2(const char* path, int flags) { return do_open(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_open(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_open(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return do_open(dirfd, path, flags, 0); }

int close(int fd) {
  if (!is_fake(fd)) return real_close(fd);
  Inside in;
  return hio::close(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
  if (!is_fake(fd)) {
    if (int e = file_fault(fd)) {
      errno = e;
      return -1;
    }
    return real_read(fd, buf, n);
  }
  Inside in;
  return hio::read(fd, buf, n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (n > buflen) std::abort();  // what the fortified libc does, less the message
  return read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (!is_fake(fd)) {
    if (int e = file_fault(fd)) {
      errno = e;
      return -1;
    }
    return real_write(fd, buf, n);
  }
  Inside in;
  return hio::write(fd, buf, n);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!is_fake(fd)) return real_ioctl(fd, request, arg);
  Inside in;
  return hio::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  // Anonymous mappings (the allocator's) never touch the registry.
  if (fd < 0 || (flags & MAP_ANONYMOUS) || !is_fake(fd)) return real_mmap(addr, len, prot, flags, fd, off);
  Inside in;
  void* p = hio::mmap(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED) remember_mapping(p);
  return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) noexcept {
  if (t_inside || !g_armed.load(std::memory_order_acquire) || !forget_mapping(addr)) return real_munmap(addr, len);
  Inside in;
  return hio::munmap(addr, len);
}

int stat(const char* path, struct stat* st) noexcept { return do_stat(path, st, true); }
int lstat(const char* path, struct stat* st) noexcept { return do_stat(path, st, false); }
int stat64(const char* path, struct stat64* st) noexcept {
  return do_stat(path, reinterpret_cast<struct stat*>(st), true);
}
int lstat64(const char* path, struct stat64* st) noexcept {
  return do_stat(path, reinterpret_cast<struct stat*>(st), false);
}

int access(const char* path, int mode) noexcept {
  std::string key;
  switch (passthrough() ? Route::kNone : route_of(AT_FDCWD, path, key)) {
    case Route::kDevice:
      return 0;
    case Route::kRootFile:
      return real_access((routes().root + key).c_str(), mode);
    case Route::kNone:
      break;
  }
  return real_access(path, mode);
}

// A simulated device is where it is named: no links to follow.
char* realpath(const char* path, char* resolved) noexcept {
  std::string key;
  if (!passthrough() && route_of(AT_FDCWD, path, key) == Route::kDevice) {
    const size_t n = std::strlen(path);
    if (resolved == nullptr) return strdup(path);
    if (n >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    std::memcpy(resolved, path, n + 1);
    return resolved;
  }
  resolve();
  if (g_real.realpath == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  return g_real.realpath(path, resolved);
}

}  // extern "C"
