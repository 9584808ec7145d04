#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>

#include "Util/Sys.hpp"

using KorvaIO::Util::Sys::GetMachineName;
using KorvaIO::Util::Sys::probe_machine_id;

namespace {
const std::string kId = "0123456789abcdef0123456789abcdef";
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
      {"uuid of 10", true, "0123456789", true, std::string("0123456789") + std::string(22, '\0')},
      {"uuid created", true, nullptr, true, ""},
      {"folder created", true, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korva::sim::BoardRoot root;
    if (c.machine_id) root.write("/etc/machine-id", kId + "\n");
    root.mkdir(c.folder ? "/home/korva/.korva" : "/home/korva");
    if (c.uuid) root.write("/home/korva/.korva/hw_uuid", c.uuid);
    const std::string id = probe_machine_id();
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.substr(0, 32), kId);
    if (!c.expected_tail.empty()) {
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

TEST(MachineIdentity, MissingMachineIdAndUnmakeableFolder) {
  korva::sim::BoardRoot root;
  root.write("/home/korva/.korva/hw_uuid", "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(probe_machine_id().substr(0, 32), std::string(32, '\0'));

  korva::sim::BoardRoot bare;  // no /home/korva at all
  EXPECT_THROW(probe_machine_id(), std::filesystem::filesystem_error);
}

TEST(MachineIdentity, NameIsStableAndMadeOfListWords) {
  EXPECT_EQ(Identifiers::names.size(), 2004u);
  EXPECT_EQ(Identifiers::adjectives.size(), 182u);
  EXPECT_TRUE(std::is_sorted(Identifiers::adjectives.begin(), Identifiers::adjectives.end(),
                             [](const std::string& a, const std::string& b) {
                               // alphabetical, ignoring the one accented letter
                               auto plain = [](std::string s) {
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
    _exit(0);
  }
  close(p[1]);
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
  EXPECT_EQ(name, adjective + "-" + given);
}

TEST(MachineIdentity, RandomString) {
  EXPECT_EQ(GenerateRandomString(0), "");
  const std::string s = GenerateRandomString(32);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(IsHex(s));
}
