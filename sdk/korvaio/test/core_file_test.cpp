/*
 * Tests the file helpers inside a temporary board root, and the signal handler in child processes.
 * The stream test keeps one stream open while the file under it changes, so its steps depend on
 * their order. The signal test forks for each signal, because a handled signal ends the process,
 * and checks both the printed line and the exit status through a pipe and waitpid.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>

#include "Util/File.hpp"
#include "Util/SignalHandling.hpp"

namespace File = KorvaIO::Util::File;

TEST(FileUtil, WholeFileHelpers) {
  korva::sim::BoardRoot root;
  root.write("/opt/korva/twelve", "hello world\n");
  root.write("/opt/korva/empty", "");
  EXPECT_EQ(File::probe_read_file("/opt/korva/twelve"), "hello world\n");
  EXPECT_EQ(File::probe_read_file("/opt/korva/empty"), "");
  EXPECT_EQ(File::probe_read_file("/opt/korva/missing"), "");

  EXPECT_TRUE(File::FileExists("/opt/korva"));  // a folder counts
  EXPECT_TRUE(File::FileExists("/opt/korva/empty"));
  EXPECT_FALSE(File::FileExists("/opt/korva/missing"));

  // Writing an empty text must truncate the file, not leave the old content.
  EXPECT_TRUE(File::WriteFile("/opt/korva/twelve", ""));
  EXPECT_EQ(root.read("/opt/korva/twelve"), "");
  EXPECT_TRUE(File::WriteFile("/opt/korva/twelve", "255"));
  EXPECT_EQ(root.read("/opt/korva/twelve"), "255");
  // The parent folder is missing and must not be created by the write.
  EXPECT_FALSE(File::WriteFile("/opt/nowhere/file", "x"));
  EXPECT_FALSE(root.exists("/opt/nowhere"));
}

TEST(FileUtil, SharedStreamRereadsFromStart) {
  korva::sim::BoardRoot root;
  root.write("/sys/adc", "1234\n");
  root.write("/sys/bad", "abc");
  auto s = File::OpenFileStream("/sys/adc");
  EXPECT_EQ(File::ReadUInt16FromFileStream(s), 1234);
  EXPECT_EQ(File::ReadUInt16FromFileStream(s), 1234);
  root.write("/sys/adc", "99");
  EXPECT_EQ(File::ReadUInt16FromFileStream(s), 99);
  EXPECT_EQ(File::ReadUInt16FromFileStream(s), 99);  // after hitting the end without a newline

  auto bad = File::OpenFileStream("/sys/bad");
  EXPECT_EQ(File::ReadUInt16FromFileStream(bad), 0);
  root.write("/sys/bad", "7");
  // The file now holds a valid number, but the failed parse of "abc" left the stream's fail state
  // set.
  EXPECT_EQ(File::ReadUInt16FromFileStream(bad), 0);  // stays failed
  EXPECT_TRUE(bad->fail());

  auto missing = File::OpenFileStream("/sys/none");
  EXPECT_FALSE(missing->is_open());
  EXPECT_EQ(File::ReadUInt16FromFileStream(missing), 0);

  root.write("/sys/big", "70000");
  // 70000 is above the 16-bit limit of 65535 and gives 0, not the wrapped value 4464.
  EXPECT_EQ(File::ReadUInt16FromFileStream(File::OpenFileStream("/sys/big")), 0);
  EXPECT_EQ(File::ReadFromFileStream(File::OpenFileStream("/sys/adc")).str(), "99");
}

TEST(SignalHandling, HandledSignalEndsProcessWithItsNumber) {
  EXPECT_EQ(KorvaIO::Util::SignalHandling::HandledSignals.size(), 15u);
  for (int sig : {SIGINT, SIGTSTP, SIGPIPE, SIGTERM, SIGSEGV}) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      KorvaIO::Util::SignalHandling::Setup();
      KorvaIO::Util::SignalHandling::Setup();  // twice changes nothing
      raise(sig);
      // 100 is none of the tested signal numbers, so a handler that did not run shows up in the
      // status.
      _exit(100);  // not reached for a handled signal
    }
    // The parent's copy of the write end must be closed, or the read loop would never see the end
    // of the pipe.
    close(out[1]);
    char buf[128] = {};
    ssize_t n = 0, r;
    while ((r = read(out[0], buf + n, sizeof buf - 1 - static_cast<size_t>(n))) > 0) n += r;
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The handler leaves by _exit, so the child counts as exited, with 15 for SIGTERM, and not as
    // killed by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), sig);
    EXPECT_EQ(std::string(buf), "Interrupt signal (" + std::to_string(sig) + ") received. Critical shutdown.\n");
  }
}
