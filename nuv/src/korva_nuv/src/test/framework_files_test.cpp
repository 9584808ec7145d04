// The framework's file writers on a scratch folder: atomic replacement keeping mode, and the
// folder copy that restores a device type's factory files.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "korva_common.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the atomic writer, the cleanup of its temporaries and the folder copy on real files, then
// checks contents, modes and names on disk. Each test gets its own new folder under /tmp, removed
// with all it holds afterwards, so tests share no files. The helpers take paths relative to that
// folder, while the functions under test get full paths from at().
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korva_files_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  // Creates the parent folders first. The stream is a temporary that closes at the end of its
  // statement, so the text is in the file before the next step looks at it.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << text;
  }
  // A file that cannot be opened reads as "", the same as an empty one; where absence matters, the
  // tests ask fs::exists.
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Drops the file type bits and keeps the permission, set-id and sticky bits. stat follows links,
  // so a link gives its target's mode.
  mode_t mode(const std::string& rel) const {
    struct stat st {};
    stat(at(rel).c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

}  // namespace

TEST_F(Scratch, AtomicWriteKeepsModeAndLeavesNoTemporary) {
  write("net.sh", "old");
  // Differs from the 0644 a fresh file gets below, so a writer that ignored the old mode would
  // show.
  chmod(at("net.sh").c_str(), 0750);
  KorvaCommon::writeFileAtomically(at("net.sh"), "new\n");
  EXPECT_EQ(read("net.sh"), "new\n");
  EXPECT_EQ(mode("net.sh"), 0750u);
  KorvaCommon::writeFileAtomically(at("fresh.txt"), "x");
  EXPECT_EQ(mode("fresh.txt"), 0644u);
  // net.sh and fresh.txt; a temporary left behind would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  EXPECT_THROW(KorvaCommon::writeFileAtomically(at("missing/dir/f"), "x"), std::runtime_error);
}

// A temporary that a crash leaves must not look like a file of its own to a "dir/*" glob
// (ifupdown reads every file of interfaces.d) or to the folder copy.
TEST_F(Scratch, AtomicWriteTemporariesAreDotFiles) {
  write("interfaces.d/usb0", "old\n");
  // Non-blocking, so the read loop below ends once the queued events are drained instead of
  // waiting for more.
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch starts after usb0 was written, so that creation is not recorded. A rename onto the
  // target is reported as a move, not as IN_CREATE, which leaves just the temporaries' names in
  // the set.
  ASSERT_GE(inotify_add_watch(watch, at("interfaces.d").c_str(), IN_CREATE), 0);
  KorvaCommon::writeFileAtomically(at("interfaces.d/usb0"), "new\n");
  KorvaCommon::writeFileAtomically(at("interfaces.d/eth0"), "fresh\n");
  std::set<std::string> created;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0) created.insert(e->name);
      // Events vary in length: len counts the name with its null padding, so it leads to the next
      // header.
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  ASSERT_EQ(created.size(), 2u);
  for (const auto& name : created) {
    const std::string target = name.find("usb0") != std::string::npos ? "usb0" : "eth0";
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(name.rfind("." + target + ".", 0), 0u) << name;
    // 14 is the leading dot, the 7 characters of ".korva-" and the 6 after it: 18 for usb0.
    EXPECT_EQ(name.size(), target.size() + 14) << name;  // ".korva-" and six characters
  }
  EXPECT_EQ(read("interfaces.d/usb0"), "new\n");
}

TEST_F(Scratch, StaleTemporariesOfOursAreRemovedOthersKept) {
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {".usb0.korva-Ab12Zx", true},  {".usb0.korva-000000", true}, {".usb0.korva-Ab12Z", false},
      {".usb0.korva-Ab12Zx9", false}, {".usb0.korva-Ab-2Zx", false}, {"usb0.backup", false},
      {".usb0.bak", false},           {".eth0.korva-Ab12Zx", false}, {"usb0", false},
      // A user's own dot files, named like a temporary.
      {".usb0.backup", false},        {".usb0.Ab12Zx", false},
  };
  for (const auto& c : cases) write(std::string("d/") + c.name, "x");
  // The name fits the pattern in full, so only its being a folder keeps it.
  fs::create_directories(at("d/.usb0.korva-Dir123"));
  KorvaCommon::removeStaleParamTemporaries(at("d/usb0"));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(at(std::string("d/") + c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(at("d/.usb0.korva-Dir123")));
}

TEST_F(Scratch, FolderCopyReplacesAddsAndKeeps) {
  write("from/launch_param_imu.yaml", "factory\n");
  write("from/calib/bias.txt", "1 2 3\n");
  write("from/calib/.hidden", "inside a folder: copied\n");
  write("from/.git/config", "skipped\n");
  write("from/.swp", "skipped\n");
  write("from/launch_param_camera.yaml.rejected", "set aside: skipped\n");
  write("from/tool.sh", "#!/bin/sh\n");
  chmod(at("from/tool.sh").c_str(), 0755);
  // The link's target is relative, so the same text copied into to/imu leads to the copied
  // bias.txt and not back to the source.
  fs::create_symlink("calib/bias.txt", at("from/bias"));
  write("to/imu/launch_param_imu.yaml", "user\n");
  write("to/imu/only_here.yaml", "stays\n");
  write("to/imu/calib", "a file where the source has a folder\n");

  // Filled beforehand to prove that a successful copy clears the text.
  std::string error = "stale";
  ASSERT_TRUE(KorvaCommon::copyFolder(at("from"), at("to/imu"), &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(read("to/imu/launch_param_imu.yaml"), "factory\n");
  EXPECT_EQ(read("to/imu/calib/bias.txt"), "1 2 3\n");
  EXPECT_EQ(read("to/imu/calib/.hidden"), "inside a folder: copied\n");
  EXPECT_EQ(read("to/imu/only_here.yaml"), "stays\n");
  EXPECT_FALSE(fs::exists(at("to/imu/.git")));
  EXPECT_FALSE(fs::exists(at("to/imu/.swp")));
  EXPECT_FALSE(fs::exists(at("to/imu/launch_param_camera.yaml.rejected")));
  EXPECT_EQ(mode("to/imu/tool.sh"), 0755u);
  EXPECT_EQ(fs::read_symlink(at("to/imu/bias")), "calib/bias.txt");
  // A second copy over the first changes nothing and still succeeds.
  EXPECT_TRUE(KorvaCommon::copyFolder(at("from"), at("to/imu")));
  EXPECT_EQ(read("to/imu/bias"), "1 2 3\n");
}

TEST_F(Scratch, FolderCopyFailuresAreReported) {
  std::string error;
  EXPECT_FALSE(KorvaCommon::copyFolder(at("none"), at("to"), &error));
  EXPECT_NE(error.find("none"), std::string::npos);
  EXPECT_FALSE(fs::exists(at("to")));

  write("from/a.yaml", "a");
  write("from/b.yaml", "b");
  // A regular file in the path stops the folder from being created even for root, whom permission
  // bits would not stop.
  write("blocker", "a file where the target folder should be");
  EXPECT_FALSE(KorvaCommon::copyFolder(at("from"), at("blocker/sub"), &error));
  EXPECT_FALSE(error.empty());

  // A file past any configuration's size is one file not copied, named; the others are.
  write("big/huge.yaml", std::string((4 << 20) + 1, '#'));
  write("big/ok.yaml", "ok");
  // False means the copy is incomplete, not that nothing was copied. huge.yaml is 4194305 bytes,
  // one over 4 MiB.
  EXPECT_FALSE(KorvaCommon::copyFolder(at("big"), at("big_copy"), &error));
  EXPECT_NE(error.find("Unable to read " + at("big/huge.yaml") + ": is larger than any valid file"), std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(at("big_copy/huge.yaml")));
  EXPECT_EQ(read("big_copy/ok.yaml"), "ok");
}
