/*
 * Drives the host I/O layer against real files in a throwaway directory named by KORVA_ROOT, and
 * against in-process fakes registered by device path or socket domain. Each test acts through the
 * hio calls, and many then check the result with plain system calls, streams or std::filesystem,
 * so the layer is not its own witness. The root variable and the fake registry are shared by the
 * whole process: EnvRoot clears the one on scope exit, and tests that register fakes end by
 * removing them. File tests make the directory, set the root, lay out files, act and compare, in
 * that order.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korva/hostio.hpp"
#include "korva/hostio_fake.hpp"

namespace hio = korva::hostio;

namespace {

// Holds KORVA_ROOT for one scope. Null unsets the variable while "" sets it to an empty value, so
// a test can tell the two apart.
struct EnvRoot {
  explicit EnvRoot(const char* value) {
    if (value) setenv("KORVA_ROOT", value, 1);
    else unsetenv("KORVA_ROOT");
  }
  // Unsets the variable and does not restore an earlier value, so two of these must not overlap:
  // the inner one's end would take the root away from the outer.
  ~EnvRoot() { unsetenv("KORVA_ROOT"); }
};

// Echoes writes back on read, answers one ioctl, serves one mapped page.
class EchoFile : public hio::FakeFile {
 public:
  // Replaces what was held instead of appending: "hello" followed by "abc" leaves only "abc" to
  // read. Raising the readable flag is what makes a later hio::poll report the descriptor.
  ssize_t write(const void* buf, size_t n) override {
    data.assign(static_cast<const char*>(buf), n);
    set_readable(true);
    return static_cast<ssize_t>(n);
  }
  // Hands out at most what is held and keeps the rest: with "hello" and a 2-byte buffer it returns
  // 2 and leaves "llo", still readable. The flag drops only once everything is consumed; reading
  // with nothing held returns 0 and does not wait.
  ssize_t read(void* buf, size_t n) override {
    n = std::min(n, data.size());
    std::memcpy(buf, data.data(), n);
    data.erase(0, n);
    if (data.empty()) set_readable(false);
    return static_cast<ssize_t>(n);
  }
  int ioctl(unsigned long req, void* arg) override {
    // Other requests go to the base class, whose refusal the test expects as -1 with ENOTTY. For
    // the request handled here, arg must point to an int.
    if (req != 0x1234) return hio::FakeFile::ioctl(req, arg);
    *static_cast<int*>(arg) = 42;
    return 0;
  }
  // The memory belongs to this object, so the pointer holds only while the file lives and until
  // the next mmap, which may reallocate the vector. Address, protection, flags and offset are
  // ignored.
  void* mmap(void*, size_t len, int, int, off_t) override {
    page.assign(len, 'x');
    return page.data();
  }
  // Only counts the call; the page stays allocated in the vector.
  int munmap(void*, size_t) override {
    ++unmapped;
    return 0;
  }
  std::string data;
  std::vector<char> page;
  int unmapped = 0;
};

class EchoDevice : public hio::FakeDevice {
 public:
  // Every open makes a separate file, so two descriptors share no data. Keeping the newest in last
  // lets a test inspect it even after its descriptor is closed, but the member is written without
  // a lock here.
  std::shared_ptr<hio::FakeFile> open(int) override {
    last = std::make_shared<EchoFile>();
    return last;
  }
  std::shared_ptr<EchoFile> last;
};

}  // namespace

TEST(HostioPath, ResolvesThroughBoardRoot) {
  // An unset or empty root leaves paths alone, a trailing slash on the root is not doubled, and
  // relative paths are not moved. In the last row "/tmp/bc/x" begins with the characters "/tmp/b",
  // but the next one is 'c' and not '/', so the root is still prepended.
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {nullptr, "/opt/korva/version.vmx", "/opt/korva/version.vmx"},
      {"", "/proc/stat", "/proc/stat"},
      {"/tmp/b", "/proc/stat", "/tmp/b/proc/stat"},
      {"/tmp/b/", "/proc/stat", "/tmp/b/proc/stat"},
      {"/tmp/b", "relative/file", "relative/file"},
      {"/tmp/b", "/tmp/b/proc/stat", "/tmp/b/proc/stat"},  // already resolved
      {"/tmp/b", "/tmp/bc/x", "/tmp/b/tmp/bc/x"},          // a sibling is not under the root
  };
  for (const auto& c : cases) {
    EnvRoot env(c.root);
    EXPECT_EQ(hio::path(c.in), c.out) << (c.root ? c.root : "(unset)") << " " << c.in;
  }
  // The roots set in the loop ended with their iterations, so this one stands alone. system_path
  // goes the other way: it strips the root, and leaves a path without it unchanged.
  EnvRoot env("/tmp/b");
  EXPECT_EQ(hio::system_path("/tmp/b/dev/i2c-1"), "/dev/i2c-1");
  EXPECT_EQ(hio::system_path("/dev/i2c-1"), "/dev/i2c-1");
}

TEST(HostioSys, RealFilesOpenUnderBoardRoot) {
  // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer to
  // a literal.
  char dir[] = "/tmp/korva_hostio_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EnvRoot env(dir);
  ASSERT_EQ(::mkdir((std::string(dir) + "/etc").c_str(), 0755), 0);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
  // the bytes are in the file before it is opened below.
  std::ofstream(std::string(dir) + "/etc/machine-id") << "abc";

  const int fd = hio::open("/etc/machine-id", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Zero-filled because read adds no terminator; the bytes after the three read end the string for
  // EXPECT_STREQ.
  char buf[8] = {};
  EXPECT_EQ(hio::read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(hio::close(fd), 0);
  EXPECT_EQ(hio::open("/etc/missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(HostioPath, SmallFileReadUpToItsLimit) {
  char dir[] = "/tmp/korva_hostio_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EnvRoot env(dir);
  ASSERT_EQ(::mkdir((std::string(dir) + "/proc").c_str(), 0755), 0);
  // The limit used below is 100 and is inclusive: 100 bytes are accepted and 101 refused.
  std::ofstream(std::string(dir) + "/proc/exact") << std::string(100, 'x');
  std::ofstream(std::string(dir) + "/proc/over") << std::string(101, 'x');
  std::ofstream(std::string(dir) + "/proc/huge") << std::string(1 << 20, 'x');

  // Old content shows that the result replaces the string and is not appended to it.
  std::string text = "stale";
  EXPECT_TRUE(hio::readSmallFile("/proc/exact", 100, text));
  EXPECT_EQ(text, std::string(100, 'x'));
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang; that
  // the call returns at all is part of the check.
  ASSERT_EQ(::mkfifo((std::string(dir) + "/proc/fifo").c_str(), 0644), 0);
  for (const char* refused : {"/proc/over", "/proc/huge", "/proc/missing", "/proc/fifo"}) {
    // Refilled for each name, otherwise the string emptied by the previous refusal would satisfy
    // the check.
    text = "stale";
    EXPECT_FALSE(hio::readSmallFile(refused, 100, text)) << refused;
    EXPECT_TRUE(text.empty()) << refused;
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}

// A start-up file is read only when it is a regular file within its bound; whatever else stands
// there (a FIFO nobody writes, a folder, a device) is refused at once with its name, never waited on.
TEST(HostioFile, StartFileReadOnlyWhenRegularAndWithinItsBound) {
  char dir[] = "/tmp/korva_hostio_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EnvRoot env(dir);
  const std::string etc = std::string(dir) + "/etc";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  std::ofstream(etc + "/exact") << std::string(100, 'x');
  std::ofstream(etc + "/over") << std::string(101, 'x');
  ASSERT_EQ(::mkfifo((etc + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((etc + "/folder").c_str(), 0755), 0);
  // The link is followed and its target judged: a character device that yields bytes without end,
  // so reading up to end of file would never finish.
  ASSERT_EQ(::symlink("/dev/zero", (etc + "/zero").c_str()), 0);

  std::string text = "stale", reason;
  EXPECT_EQ(hio::readStartFile("/etc/exact", 100, text, &reason), 0);
  EXPECT_EQ(text, std::string(100, 'x'));
  // The error comes back as the return value, not through errno. The reason names the path as the
  // caller gave it, without the temporary directory in front.
  const struct {
    const char* file;
    int error;
    const char* why;
  } refused[] = {
      {"/etc/over", EFBIG, "/etc/over: is larger than any valid file (101 bytes, at most 100)"},
      {"/etc/fifo", EINVAL, "/etc/fifo: is not a regular file"},
      {"/etc/zero", EINVAL, "/etc/zero: is not a regular file"},
      {"/etc/folder", EISDIR, "/etc/folder: is a folder, not a file"},
      {"/etc/missing", ENOENT, "/etc/missing: No such file or directory"},
  };
  for (const auto& r : refused) {
    text = "stale";
    EXPECT_EQ(hio::readStartFile(r.file, 100, text, &reason), r.error) << r.file;
    EXPECT_EQ(reason, r.why);
    EXPECT_TRUE(text.empty()) << r.file;
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(HostioSys, FakeDeviceAnswersByPath) {
  auto dev = std::make_shared<EchoDevice>();
  hio::fake::add_device("/dev/echo0", dev);

  // Opened first and kept open, so the fake's number must differ from a live real descriptor.
  const int real = ::open("/dev/null", O_RDONLY);
  const int fd = hio::open("/dev/echo0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, real);
  // Only the fake is counted; the descriptor from plain ::open is not.
  EXPECT_EQ(hio::fake::open_count(), 1u);

  // Not readable until written.
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 makes each poll here a snapshot of the readable flag: 0 before the write, 1
  // after it, and 0 again once the read has drained all five bytes.
  EXPECT_EQ(hio::poll(&p, 1, 0), 0);
  EXPECT_EQ(hio::write(fd, "hello", 5), 5);
  EXPECT_EQ(hio::poll(&p, 1, 0), 1);
  char buf[16] = {};
  EXPECT_EQ(hio::read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(hio::poll(&p, 1, 0), 0);

  int v = 0;
  EXPECT_EQ(hio::ioctl(fd, 0x1234, &v), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(hio::ioctl(fd, 0x9999, &v), -1);
  EXPECT_EQ(errno, ENOTTY);

  void* m = hio::mmap(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  // Index 63 is the last byte of the 64 asked for, so the whole length was filled.
  EXPECT_EQ(static_cast<char*>(m)[63], 'x');
  EXPECT_EQ(hio::munmap(m, 64), 0);
  // Shows that hio::munmap reached the file behind the mapping, though it is given only an address
  // and a length.
  EXPECT_EQ(dev->last->unmapped, 1);

  EXPECT_EQ(hio::close(fd), 0);
  EXPECT_EQ(hio::fake::open_count(), 0u);
  // The real descriptor was not touched by the fake's close.
  EXPECT_NE(::fcntl(real, F_GETFD), -1);
  ::close(real);

  hio::fake::remove_device("/dev/echo0");
  EXPECT_EQ(hio::open("/dev/echo0", O_RDWR), -1);
}

TEST(HostioSys, FakeFoundThroughResolvedPathAndSocketDomain) {
  EnvRoot env("/tmp/board");
  hio::fake::add_device("/dev/echo1", std::make_shared<EchoDevice>());
  // The device is registered as "/dev/echo1" but opened by its path under the root, so the lookup
  // has to recognise the resolved form too.
  const int fd = hio::open("/tmp/board/dev/echo1", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(hio::fake::find(fd), nullptr);
  hio::close(fd);

  // A socket domain backed by a socketpair: data flows through the real pair.
  int peer = -1;
  // Ignores both arguments, so the SOCK_RAW request below gets a SOCK_SEQPACKET pair. It writes to
  // the local peer by reference, so the registration must be gone before this test returns;
  // clear() at the end sees to that.
  hio::fake::add_socket_domain(AF_UNIX, [&peer](int, int) -> std::shared_ptr<hio::FakeFile> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return nullptr;
    peer = sv[1];
    return std::make_shared<hio::FakeFile>(sv[0]);
  });
  const int s = hio::socket(AF_UNIX, SOCK_RAW, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(hio::write(s, "abc", 3), 3);
  char buf[4] = {};
  // Reading the far end with the plain call proves the bytes crossed the real pair. The packet
  // boundary is kept, so 3 comes back although 4 were asked for.
  EXPECT_EQ(::read(peer, buf, 4), 3);
  // The fake refuses bind even though the descriptor beneath it is a genuine socket.
  EXPECT_EQ(hio::bind(s, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  hio::close(s);
  ::close(peer);
  hio::fake::clear();
}

TEST(HostioSys, ConcurrentOpenCloseKeepsTableConsistent) {
  // Unlike EchoDevice it remembers no last file, so opens from several threads do not write one
  // shared pointer.
  struct PlainDevice : hio::FakeDevice {
    std::shared_ptr<hio::FakeFile> open(int) override { return std::make_shared<EchoFile>(); }
  };
  hio::fake::add_device("/dev/echo2", std::make_shared<PlainDevice>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // A failed ASSERT returns from the lambda only, ending that thread's loop; the others go on
    // and are still joined.
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        const int fd = hio::open("/dev/echo2", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(hio::write(fd, "x", 1), 1);
        ASSERT_EQ(hio::close(fd), 0);
        const int real = hio::open("/dev/null", O_RDONLY);
        ASSERT_GE(real, 0);
        // A real descriptor opened straight after a fake was closed must not be found in the fake
        // table, even if a fake held the same number a moment ago.
        ASSERT_EQ(hio::fake::find(real), nullptr);
        ASSERT_EQ(hio::close(real), 0);
      }
    });
  }
  // The count is meaningful only after all 4 threads have finished their 500 rounds.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hio::fake::open_count(), 0u);
  hio::fake::clear();
}

TEST(HostioFile, AtomicReplaceKeepsModeAndLeavesNothingBehind) {
  char dir[] = "/tmp/korva_hostio_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EnvRoot env(dir);
  const std::string folder = std::string(dir) + "/perm";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // A missing file also reads as "", so the check for empty content needs the mode and entries
  // checks beside it to show that the file exists.
  auto read = [&](const std::string& name) {
    std::ifstream in(folder + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Sorted because directory order is unspecified. Dot files are listed too, so a leftover
  // temporary would show.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto mode = [&](const std::string& name) {
    // Zeroed so that a failed stat gives mode 0 and not garbage.
    struct stat st {};
    ::stat((folder + "/" + name).c_str(), &st);
    return st.st_mode & 07777;
  };

  hio::writeFileAtomically("/perm/zero", "1234");
  EXPECT_EQ(read("zero"), "1234");
  EXPECT_EQ(mode("zero"), 0644u);
  // Differs from the 0644 given to a new file, so the next write shows that the replacement takes
  // over the existing mode.
  ASSERT_EQ(::chmod((folder + "/zero").c_str(), 0600), 0);
  hio::writeFileAtomically("/perm/zero", "");
  EXPECT_EQ(read("zero"), "");
  EXPECT_EQ(mode("zero"), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"zero"});

  try {
    hio::writeFileAtomically("/none/zero", "1");
    ADD_FAILURE() << "no folder, yet written";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/none/zero"), std::string::npos) << e.what();
  }

  // A writer killed mid-write (over its file size limit): the old content stays, and only its
  // own temporary is removed afterwards.
  hio::writeFileAtomically("/perm/zero", "77");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit is set in the child only. With 0 bytes allowed, writing the first byte raises
    // SIGXFSZ, whose default action kills the process partway through the replacement.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    hio::writeFileAtomically("/perm/zero", "5000");
    // Reached only if the write returned; the parent then sees a normal exit and its WIFSIGNALED
    // assertion fails. _exit also keeps the child from running the test program's exit handlers.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(read("zero"), "77");
  // Three decoys the clean-up must spare: a temporary of another file, and two names that resemble
  // this file's without being its temporaries.
  std::ofstream(folder + "/.other.korva-abcdef") << "x";
  std::ofstream(folder + "/zero.backup") << "x";
  std::ofstream(folder + "/.zero.backup") << "x";
  // Five are zero, the three decoys and the one file left by the killed child.
  ASSERT_EQ(entries().size(), 5u);  // the torn temporary is there
  hio::removeStaleTemporaries("/perm/zero");
  EXPECT_EQ(entries(), (std::vector<std::string>{".other.korva-abcdef", ".zero.backup", "zero", "zero.backup"}));
  // A file that is a link is written through it; the link stays a link.
  std::filesystem::create_directory(folder + "/real");
  std::ofstream(folder + "/real/linked") << "old";
  // The target is relative, so it is resolved from the link's own folder and not from the working
  // directory.
  std::filesystem::create_symlink("real/linked", folder + "/linked");
  hio::writeFileAtomically("/perm/linked", "new");
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/linked"));
  EXPECT_EQ(read("real/linked"), "new");
  std::system((std::string("rm -rf ") + dir).c_str());
}

// What a program could not use is renamed aside whole: a link as the link, its target untouched.
TEST(HostioFile, SetAsideKeepsWhatStoodThere) {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/korva_hostio_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EnvRoot env(dir);
  const std::string folder = std::string(dir) + "/perm";
  auto read = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // An empty note marks the case where nothing stood there, which still counts as kept. Otherwise
  // kept tells whether the rename happened, and the note is compared in full.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> lay;  // lays out folder/file
    bool kept;
    const char* note;
  } cases[] = {
      {"nothing there", [](const std::string&) {}, true, ""},
      {"damaged file", [](const std::string& f) { std::ofstream(f) << "\x01\x02"; }, true,
       "set aside as /perm/file.rejected"},
      {"older one gives way",
       [](const std::string& f) {
         std::ofstream(f) << "\x01\x02";
         std::ofstream(f + ".rejected") << "older";
       },
       true, "set aside as /perm/file.rejected"},
      {"dangling link", [](const std::string& f) { fs::create_symlink("/nowhere/at/all", f); }, true,
       "set aside as /perm/file.rejected"},
      {"folder", [](const std::string& f) { fs::create_directory(f); }, true, "set aside as /perm/file.rejected"},
      {"a folder holds the name",
       [](const std::string& f) {
         std::ofstream(f) << "\x01\x02";
         // A file cannot be renamed onto a directory, so this forces the failure whose text the
         // note carries.
         fs::create_directories(f + ".rejected/inside");
       },
       false, "could not be set aside: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so a .rejected entry from the one before cannot
    // affect it.
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string file = folder + "/file";
    c.lay(file);
    std::error_code ec;
    // symlink_status looks at the link itself; plain status would report the dangling link as not
    // found. Type and target are taken before the call because afterwards the name is gone.
    const auto before = fs::symlink_status(file, ec).type();
    const auto target = fs::is_symlink(fs::symlink_status(file, ec)) ? fs::read_symlink(file) : fs::path();
    const auto result = hio::setAside("/perm/file");
    EXPECT_EQ(result.kept, c.kept);
    EXPECT_EQ(result.note, c.note);
    if (std::string(c.note).empty()) continue;
    if (!c.kept) {
      // After a refusal the original must still be in place with its content.
      EXPECT_EQ(read(file), "\x01\x02");
      continue;
    }
    EXPECT_EQ(fs::symlink_status(file, ec).type(), fs::file_type::not_found);
    EXPECT_EQ(fs::symlink_status(file + ".rejected", ec).type(), before);
    if (!target.empty()) {
      EXPECT_EQ(fs::read_symlink(file + ".rejected"), target);
    }
    if (before == fs::file_type::regular) {
      // In the case with an older rejected file this also proves that "older" was replaced by the
      // newer content.
      EXPECT_EQ(read(file + ".rejected"), "\x01\x02");
    }
  }

  // A link to a file is kept as the link; the file it leads to stays as it was.
  fs::create_directories(folder + "/real");
  std::ofstream(folder + "/real/target") << "theirs";
  fs::create_symlink("real/target", folder + "/linked");
  EXPECT_TRUE(hio::setAside("/perm/linked").kept);
  EXPECT_TRUE(fs::is_symlink(folder + "/linked.rejected"));
  EXPECT_EQ(read(folder + "/real/target"), "theirs");
  // The first argument is the full path to act on; the second is the name the note is built from.
  EXPECT_EQ(hio::setAsideAt(folder + "/linked.rejected", "linked").note, "set aside as linked.rejected");
  std::system((std::string("rm -rf ") + dir).c_str());
}
