/*
 * Tests how a board gets its identity: 32 characters from /etc/machine-id followed by 32 from the
 * hw_uuid file, which is created when it is absent. Each identity test lays out these files in a
 * BoardRoot, probes the id and, where a uuid is generated, reads it back from the folder. Other
 * states have to end in an exception. GetMachineName has to turn one id into the same adjective
 * and name on every call here, also in a forked process.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>

#include "Util/Sys.hpp"

using KorvaIO::Util::Sys::GetMachineName;
using KorvaIO::Util::Sys::probe_machine_id;

namespace {
const std::string kId = "0123456789abcdef0123456789abcdef";
// Accepts lowercase digits only. An empty string passes too, so callers check the size as well.
bool IsHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

TEST(MachineIdentity, IdFromFiles) {
  struct Case {
    const char* name;
    bool machine_id;
    const char* uuid;  // nullptr: missing file
    bool folder;
    std::string expected_tail;  // empty: generated
  } cases[] = {
      {"uuid present", true, "fedcba9876543210fedcba9876543210", true, "fedcba9876543210fedcba9876543210"},
      {"uuid of 40", true, "fedcba9876543210fedcba9876543210ABCDEFGH", true, "fedcba9876543210fedcba9876543210"},
      {"uuid created", true, nullptr, true, ""},
      {"folder created", true, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korva::sim::BoardRoot root;
    if (c.machine_id) root.write("/etc/machine-id", kId + "\n");
    // The last case leaves out .korva, to show that the probe makes the folder before it stores a
    // uuid.
    root.mkdir(c.folder ? "/home/korva/.korva" : "/home/korva");
    if (c.uuid) root.write("/home/korva/.korva/hw_uuid", c.uuid);
    const std::string id = probe_machine_id();
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.substr(0, 32), kId);
    if (!c.expected_tail.empty()) {
      // Of a uuid with 40 characters the first 32 count: the trailing ABCDEFGH is dropped and the
      // id stays at 64.
      EXPECT_EQ(id.substr(32), c.expected_tail);
    } else {
      const std::string uuid = root.read("/home/korva/.korva/hw_uuid");
      EXPECT_EQ(uuid.size(), 32u);
      EXPECT_TRUE(IsHex(uuid));
      EXPECT_EQ(id.substr(32), uuid);
      EXPECT_EQ(probe_machine_id(), id);  // created once, then stable
    }
  }
}

// A uuid link that leads nowhere is kept beside the new uuid, not replaced without a trace.
TEST(MachineIdentity, DanglingUuidLinkIsSetAside) {
  korva::sim::BoardRoot root;
  root.write("/etc/machine-id", kId + "\n");
  root.mkdir("/home/korva/.korva");
  // Nothing creates this target, so the name hw_uuid is taken although reading through it fails.
  const std::string target = root.dir() + "/data/not-mounted/hw_uuid";
  root.symlink("/home/korva/.korva/hw_uuid", target);
  const std::string id = probe_machine_id();
  const std::string uuid = root.read("/home/korva/.korva/hw_uuid");
  EXPECT_EQ(id, kId + uuid);
  // is_symlink does not follow links, so this tells a new file at that name from one written
  // through the link.
  EXPECT_FALSE(std::filesystem::is_symlink(root.path("/home/korva/.korva/hw_uuid")));
  const std::string aside = root.path("/home/korva/.korva/hw_uuid.rejected");
  // Not exists(), which follows the link and would give false for the missing target.
  ASSERT_TRUE(std::filesystem::is_symlink(aside));
  EXPECT_EQ(std::filesystem::read_symlink(aside), target);
}

// An id that cannot be read whole or a uuid that cannot be stored is an error, never an id
// holding NUL characters (which would rename the board).
TEST(MachineIdentity, RefusedIdentities) {
  struct Case {
    const char* name;
    std::function<void(korva::sim::BoardRoot&)> board;
    const char* message;
  } cases[] = {
      {"no machine id", [](auto&) {}, "cannot read /etc/machine-id"},
      {"short machine id", [](auto& r) { r.write("/etc/machine-id", "0123\n"); },
       "/etc/machine-id holds no 32-character identity"},
      {"torn uuid", [](auto& r) { r.write("/home/korva/.korva/hw_uuid", "0123456789"); },
       "/home/korva/.korva/hw_uuid holds no 32-character identity"},
      {"uuid a folder", [](auto& r) { r.mkdir("/home/korva/.korva/hw_uuid"); }, "cannot read /home/korva/.korva/hw_uuid"},
      // /proc takes no new file, not even from root: a read-only identity folder.
      {"read-only folder", [](auto& r) { r.symlink("/home/korva/.korva", "/proc"); },
       "Unable to create a temporary file beside /home/korva/.korva/hw_uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korva::sim::BoardRoot root;
    root.mkdir("/home/korva");
    // Written before the case's own setup, so that the short id can overwrite it. The first case
    // needs the file to be absent.
    if (std::string(c.name) != "no machine id") root.write("/etc/machine-id", kId + "\n");
    c.board(root);
    try {
      probe_machine_id();
      ADD_FAILURE() << "an id was given";
    } catch (const std::runtime_error& e) {
      // Looks for the text anywhere in the message, so the exception may carry more detail around
      // it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // The name is derived from the same id, so a board that is refused an id gets no name either.
    EXPECT_THROW(GetMachineName('-'), std::runtime_error);
  }

  // Without a machine id the uuid is still created; it is kept for when the id comes.
  korva::sim::BoardRoot late;
  late.mkdir("/home/korva");
  EXPECT_THROW(probe_machine_id(), std::runtime_error);
  const std::string uuid = late.read("/home/korva/.korva/hw_uuid");
  late.write("/etc/machine-id", kId + "\n");
  // The second half is the uuid stored by the call that threw: a failed probe can still leave a
  // lasting file behind.
  EXPECT_EQ(probe_machine_id(), kId + uuid);

  korva::sim::BoardRoot bare;  // no /home/korva at all
  bare.write("/etc/machine-id", kId + "\n");
  // The probe makes .korva but not the home folder above it, so the filesystem library's own
  // exception comes through.
  EXPECT_THROW(probe_machine_id(), std::filesystem::filesystem_error);
}

TEST(MachineIdentity, NameIsStableAndMadeOfListWords) {
  EXPECT_EQ(Identifiers::names.size(), 2004u);
  EXPECT_EQ(Identifiers::adjectives.size(), 182u);
  EXPECT_TRUE(std::is_sorted(Identifiers::adjectives.begin(), Identifiers::adjectives.end(),
                             [](const std::string& a, const std::string& b) {
                               // alphabetical, ignoring the one accented letter
                               auto plain = [](std::string s) {
                                 // These two bytes are the UTF-8 form of an i with two dots.
                                 // Compared as bytes it would sort after z, so it is replaced by a
                                 // plain i first.
                                 const auto p = s.find("\xC3\xAF");
                                 if (p != std::string::npos) s.replace(p, 2, "i");
                                 return s;
                               };
                               return plain(a) < plain(b);
                             }));

  korva::sim::BoardRoot root;
  root.write("/etc/machine-id", kId + "\n");
  root.write("/home/korva/.korva/hw_uuid", "fedcba9876543210fedcba9876543210");
  const std::string name = GetMachineName('-');
  EXPECT_EQ(GetMachineName('-'), name);
  // Same in another process.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string n = GetMachineName('-');
    (void)!write(p[1], n.data(), n.size());
    // Ends the child here, without exit handlers or the rest of this test, so that the copies of
    // the test framework and the BoardRoot made by fork do nothing.
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and the read would block for good if
  // the child died before writing.
  close(p[1]);
  // Filled with zeros, and the read leaves out the last byte, so the text stays terminated.
  char buf[64] = {};
  (void)!read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(std::string(buf), name);

  const std::string with_underscore = GetMachineName('_');
  const auto sep = with_underscore.find('_');
  ASSERT_NE(sep, std::string::npos);
  const std::string adjective = with_underscore.substr(0, sep), given = with_underscore.substr(sep + 1);
  EXPECT_NE(std::find(Identifiers::adjectives.begin(), Identifiers::adjectives.end(), adjective),
            Identifiers::adjectives.end());
  EXPECT_NE(std::find(Identifiers::names.begin(), Identifiers::names.end(), given), Identifiers::names.end());
  // The separator affects nothing but itself: both calls pick the same two words.
  EXPECT_EQ(name, adjective + "-" + given);
}

TEST(MachineIdentity, RandomString) {
  EXPECT_EQ(GenerateRandomString(0), "");
  const std::string s = GenerateRandomString(32);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(IsHex(s));
}
