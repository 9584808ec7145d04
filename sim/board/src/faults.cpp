// Run-time faults: "$KORVA_ROOT/sim/faults" names devices that fail or answer slowly while the
// program runs. A simulator thread re-reads the file each time it is written, moved in or
// removed; devices it does not name work.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "korva/sim/board.hpp"
#include "routes.hpp"

namespace korva::sim::board {

// The state is read once, so a change made during the wait affects only the next call. A slow
// device still lets its call through: only a negative state gives an error.
int Fault::gate() const {
  const int s = state();
  if (s < 0) return EIO;
  if (s > 0) {
    const int saved = errno;
    // 2500 ms becomes 2 s and 500000000 ns. On a signal nanosleep leaves the unslept time in left,
    // so the loop finishes the wait instead of starting it again.
    timespec left{s / 1000, (s % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    // A call that is let through must not show the caller an EINTR left over from the wait.
    errno = saved;
  }
  return 0;
}

// The device's state comes first: a failing device answers EIO without using up a refusal, and a
// slow one waits before it refuses.
int Fault::write_gate() {
  if (int e = gate()) return e;
  int left = refused_.load(std::memory_order_acquire);
  while (left > 0) {
    // A failed exchange reloads left, so concurrent writers each take a different refusal and the
    // count never drops below zero. With 2 left and three writers, two get ENOBUFS and the third
    // goes on.
    if (refused_.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return ENOBUFS;
  }
  return 0;
}

namespace {

using korva::hostio::FakeFile;

// The fault is never freed. file marks an entry made for a path under the root, which the
// interposers have to look up by descriptor.
struct Entry {
  Fault* fault;
  bool file;
};

// The lock guards the map only; gates read the atomics of a Fault without it, so a slow call does
// not hold up the others.
struct Registry {
  std::mutex lock;
  std::map<std::string, Entry> entries;
};

Registry& registry() {
  static auto* r = new Registry;  // faults live as long as the process: gates run until the end
  return *r;
}

// Files (sysfs attributes such as the IIO channels) have no fake: while one of them is failing
// or slow, the interposers look up the target of every libc read and write descriptor here. A
// fixed table, read without a lock; entries are never removed.
struct FileFault {
  std::string host_path;
  Fault* fault;
};
constexpr int kFileFaults = 64;
std::atomic<const FileFault*> g_files[kFileFaults];
// How many file entries are failing or slow now. At zero, reads and writes skip the descriptor
// lookup.
std::atomic<int> g_files_set{0};

// Runs under the registry lock, so two callers cannot pick the same empty slot. Returns nullptr
// when the table is full.
Fault* add_file(const std::string& root, const std::string& system_path) {
  std::error_code ec;
  // The kernel reports a descriptor's target with symbolic links resolved, so the stored path must
  // be resolved too or it would never match. The weak form also accepts a path that does not exist
  // yet.
  const std::string host = std::filesystem::weakly_canonical(root + system_path, ec).string();
  for (auto& slot : g_files) {
    if (slot.load(std::memory_order_acquire) != nullptr) continue;
    auto* f = new FileFault{ec ? root + system_path : host, new Fault};
    // The release store comes after the object is complete, because file_gate may read the slot at
    // any moment without a lock.
    slot.store(f, std::memory_order_release);
    return f->fault;
  }
  return nullptr;
}

template <class T>
T failed(int err, T value) {
  errno = err;
  return value;
}

// A fake's file behind its device's fault. It has a descriptor of its own (a duplicate of the
// fake's), so poll and select still see the fake's readiness.
class GatedFile : public FakeFile {
 public:
  // The base is initialised before inner_, so inner is still valid when its descriptor is
  // duplicated.
  GatedFile(std::shared_ptr<FakeFile> inner, Fault& fault)
      : FakeFile(::fcntl(inner->fd(), F_DUPFD_CLOEXEC, 0)), inner_(std::move(inner)), fault_(fault) {}

  ssize_t read(void* buf, size_t count) override {
    if (int e = fault_.gate()) return failed<ssize_t>(e, -1);
    return inner_->read(buf, count);
  }
  ssize_t write(const void* buf, size_t count) override {
    if (int e = fault_.write_gate()) return failed<ssize_t>(e, -1);
    return inner_->write(buf, count);
  }
  int ioctl(unsigned long request, void* arg) override {
    if (int e = fault_.gate()) return failed(e, -1);
    return inner_->ioctl(request, arg);
  }
  int fcntl(int cmd, long arg) override { return inner_->fcntl(cmd, arg); }
  void* mmap(void* addr, size_t length, int prot, int flags, off_t offset) override {
    if (int e = fault_.gate()) return failed(e, MAP_FAILED);
    return inner_->mmap(addr, length, prot, flags, offset);
  }
  // Not gated: a program can still release its mappings while the device is failing.
  int munmap(void* addr, size_t length) override { return inner_->munmap(addr, length); }
  int bind(const struct sockaddr* addr, socklen_t addrlen) override {
    if (int e = fault_.gate()) return failed(e, -1);
    return inner_->bind(addr, addrlen);
  }
  int setsockopt(int level, int optname, const void* optval, socklen_t optlen) override {
    if (int e = fault_.gate()) return failed(e, -1);
    return inner_->setsockopt(level, optname, optval, optlen);
  }

 private:
  std::shared_ptr<FakeFile> inner_;
  Fault& fault_;
};

class GatedDevice : public korva::hostio::FakeDevice {
 public:
  GatedDevice(const Board& board, std::string path, std::shared_ptr<korva::hostio::FakeDevice> inner)
      : board_(board), path_(std::move(path)), inner_(std::move(inner)) {}
  // The inner device is opened only once the gate has passed. Capturing by reference works because
  // open_gated calls the function before it returns.
  std::shared_ptr<FakeFile> open(int flags) override {
    return board_.open_gated(path_, [&] { return inner_->open(flags); });
  }

 private:
  const Board& board_;
  std::string path_;
  std::shared_ptr<korva::hostio::FakeDevice> inner_;
};

// One line: "<device> fail", "<device> slow <ms>", "<device> enobufs <writes>", "<device> unplug"
// or "<device> ok"; '#' starts a comment.
bool parse(const std::string& line, std::string& device, int& state, int& refused, bool& unplug, std::string& error) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::string word, rest;
  // A blank or comment-only line returns false with error left empty, which tells apply to skip it
  // silently.
  if (!(in >> device)) return false;
  if (!(in >> word)) {
    error = "no state for " + device;
    return false;
  }
  // unplug and enobufs leave state at the caller's 0, so the device otherwise works.
  if (word == "fail") state = -1;
  else if (word == "ok") state = 0;
  else if (word == "unplug") unplug = true;
  else if (word == "enobufs") {
    long writes = 0;
    if (!(in >> writes) || writes < 1 || writes > 1000000) {
      error = "enobufs wants a number of writes from 1 to 1000000";
      return false;
    }
    refused = static_cast<int>(writes);
  }
  else if (word == "slow") {
    long ms = 0;
    if (!(in >> ms) || ms < 1 || ms > 60000) {
      error = "slow wants milliseconds from 1 to 60000";
      return false;
    }
    state = static_cast<int>(ms);
  } else {
    error = "unknown state \"" + word + "\" (fail, slow <ms>, enobufs <writes>, unplug or ok)";
    return false;
  }
  // Also catches a unit stuck to the number: "slow 20ms" reads 20 and then finds "ms" left over.
  if (in >> rest) {
    error = "extra text \"" + rest + "\"";
    return false;
  }
  return true;
}

void report(const std::string& file, int line, const std::string& what) {
  std::fprintf(stderr, "korva-sim-board: %s: line %d: %s\n", file.c_str(), line, what.c_str());
  std::fflush(stderr);
}

// The file is the whole wanted state, not a list of changes. A missing or empty file yields no
// entries, which puts every known device back to working.
void apply(const std::string& root, const std::string& file) {
  struct Wanted {
    int state, refused, line;
    bool unplug;
  };
  std::map<std::string, Wanted> wanted;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string device, error;
    int state = 0, refused = 0;
    bool unplug = false;
    // The last valid line for a device replaces earlier ones: "slow 50" followed by "enobufs 3"
    // leaves it refusing three writes with no delay.
    if (parse(line, device, state, refused, unplug, error)) wanted[device] = {state, refused, number, unplug};
    else if (!error.empty()) report(file, number, error);
  }
  Registry& r = registry();
  // Held while unplug functions run below, so they must not call Board::fault or open_gated, which
  // take the same lock.
  std::lock_guard<std::mutex> g(r.lock);
  for (const auto& [device, want] : wanted) {
    if (r.entries.count(device)) continue;
    // Anything that is not a device of this board is a file under the root.
    if (device[0] != '/') {
      report(file, want.line, "no device \"" + device + "\" on this board");
      continue;
    }
    Fault* f = add_file(root, device);
    // From now on Board::fault returns this same object for the path.
    if (f == nullptr) report(file, want.line, "too many files with faults, \"" + device + "\" ignored");
    else r.entries[device] = {f, true};
  }
  int files_set = 0;
  for (auto& [device, entry] : r.entries) {
    auto it = wanted.find(device);
    entry.fault->set(it == wanted.end() ? 0 : it->second.state);
    // Each pass restarts the count: with "enobufs 5" and two writes already refused, saving the
    // file again gives five more. An unplug line likewise acts again on each pass.
    entry.fault->refuse_writes(it == wanted.end() ? 0 : it->second.refused);
    if (entry.file && entry.fault->state() != 0) ++files_set;
    if (it != wanted.end() && it->second.unplug && !entry.fault->unplug())
      report(file, it->second.line, "\"" + device + "\" cannot be unplugged");
  }
  g_files_set.store(files_set, std::memory_order_release);
}

}  // namespace

// The reference stays valid after the lock is released, since entries are never erased and the
// Fault is a separate allocation.
Fault& Board::fault(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) it = r.entries.emplace(name, Entry{new Fault, false}).first;
  return *it->second.fault;
}

std::shared_ptr<FakeFile> Board::open_gated(const std::string& name,
                                            const std::function<std::shared_ptr<FakeFile>()>& open) const {
  // The returned file keeps this reference, so later changes to the faults reach files that are
  // already open.
  Fault& f = fault(name);
  if (int e = f.gate()) return failed<std::shared_ptr<FakeFile>>(e, nullptr);
  auto file = open();
  if (!file) return nullptr;
  return std::make_shared<GatedFile>(std::move(file), f);
}

namespace detail {

std::shared_ptr<korva::hostio::FakeDevice> gated_device(const Board& board, const std::string& path,
                                                        std::shared_ptr<korva::hostio::FakeDevice> device) {
  return std::make_shared<GatedDevice>(board, path, std::move(device));
}

bool file_faults_set() { return g_files_set.load(std::memory_order_acquire) != 0; }

// Runs inside libc read and write, so it builds the link path in stack buffers, without allocating
// or locking.
int file_gate(int fd) {
  if (fd < 0) return 0;
  char link[32] = "/proc/self/fd/";
  size_t len = std::strlen(link);
  char digits[12];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse: 27 gives '7', '2', then "27". The
  // n == 0 test makes descriptor 0 produce one digit.
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) link[len++] = digits[--n];
  link[len] = '\0';
  char target[PATH_MAX];
  const ssize_t got = ::readlink(link, target, sizeof target);
  // readlink adds no terminator, and a completely filled buffer may hold a cut-off path, so that
  // counts as no match.
  if (got <= 0 || got == static_cast<ssize_t>(sizeof target)) return 0;
  for (const auto& slot : g_files) {
    const FileFault* f = slot.load(std::memory_order_acquire);
    // Slots fill from the front and are never cleared, so the first empty one ends the search.
    if (f == nullptr) break;
    if (f->host_path.size() == static_cast<size_t>(got) && std::memcmp(f->host_path.data(), target, got) == 0)
      return f->fault->gate();
  }
  return 0;
}

void watch_faults(Board& board) {
  const std::string folder = board.root() + "/sim";
  const std::string file = folder + "/faults";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const int fd = ::inotify_init1(IN_CLOEXEC);
  // The folder is watched rather than the file, which may not exist yet or may be replaced by a
  // rename.
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0)
    throw std::runtime_error("cannot watch " + file + ": " + std::strerror(errno));
  // Applied after the watch is set, so a write in between is still queued as an event, and before
  // the thread starts, so the first state holds before the program runs.
  apply(board.root(), file);
  board.start_thread([fd, root = board.root(), file] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Several events can arrive in one read; they lead to a single pass over the file.
      bool ours = false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && std::strcmp(e->name, "faults") == 0) ours = true;
        // Events vary in size: len counts the name with its padding, so this lands on the next
        // header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (ours) apply(root, file);
    }
  });
}

}  // namespace detail
}  // namespace korva::sim::board
