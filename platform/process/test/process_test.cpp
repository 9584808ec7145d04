/*
 * Runs real children, both forked functions and small system programs, and checks their status,
 * output, input, signals, time limits and descriptors. Captured collects output on the Process's
 * reader thread without a lock, so the tests look at it after get_exit_status(), which joins that
 * thread.
 */
#include "process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

using TinyProcessLib::Config;
using TinyProcessLib::Process;

namespace {

// The readers keep a pointer to this object, so it is declared before the Process that uses it and
// must not move.
struct Captured {
  std::string out, err;
  size_t chunks = 0, largest = 0;
  Process::reader_type outReader() {
    return [this](const char* b, size_t n) {
      out.append(b, n);
      ++chunks;
      largest = std::max(largest, n);
    };
  }
  Process::reader_type errReader() {
    return [this](const char* b, size_t n) { err.append(b, n); };
  }
};

}  // namespace

TEST(Process, FunctionChildOutputAndStatus) {
  Captured c;
  // Leaves through exit(), so the flush and status after the function's return are not used; the
  // next child covers those.
  Process hello([] { std::cout << "Hello World" << std::endl; exit(0); }, c.outReader());
  EXPECT_GT(hello.get_id(), 0);
  EXPECT_EQ(hello.get_exit_status(), 0);
  EXPECT_EQ(c.out, "Hello World\n");

  Process returns([] { std::cout << "x"; }, nullptr);
  EXPECT_EQ(returns.get_exit_status(), 0);
  Process fails([] { _exit(3); });
  EXPECT_EQ(fails.get_exit_status(), 3);
}

TEST(Process, ArgumentVectorIsNotParsedByAShell) {
  Captured c;
  Process p({"printf", "%s|", "a b;c", "$HOME", "`id`"}, "", c.outReader());
  EXPECT_EQ(p.get_exit_status(), 0);
  // printf repeats its format for each remaining argument, giving three fields. A shell would have
  // split at the semicolon and expanded the other two.
  EXPECT_EQ(c.out, "a b;c|$HOME|`id`|");
}

TEST(Process, SeparateStreamsWorkingFolderAndStartFailure) {
  Captured c;
  Process p({"sh", "-c", "pwd; echo oops >&2; exit 4"}, "/tmp", c.outReader(), c.errReader());
  EXPECT_EQ(p.get_exit_status(), 4);
  EXPECT_EQ(c.out, "/tmp\n");
  EXPECT_EQ(c.err, "oops\n");

  Captured missing;
  // The fork succeeds and the exec fails, so there is a child with status 127. The empty vector
  // below never gets as far as a fork.
  Process q({"/nonexistent/program"}, "", nullptr, missing.errReader());
  EXPECT_EQ(q.get_exit_status(), 127);
  EXPECT_NE(missing.err.find("cannot be started"), std::string::npos);

  Process none(std::vector<std::string>{});
  EXPECT_EQ(none.get_id(), -1);
  EXPECT_EQ(none.get_exit_status(), -1);
}

TEST(Process, StdinRoundTripAndWriteAfterChildLeft) {
  Captured c;
  Process cat({"cat"}, "", c.outReader(), nullptr, true);
  EXPECT_TRUE(cat.write("abc\n"));
  // cat echoes while we still write. Without the reader thread draining its output both pipes
  // would fill, and both processes would block.
  EXPECT_TRUE(cat.write(std::string(200000, 'z')));  // more than a pipe holds
  // cat ends at the end of its input; left open, the wait below would not return.
  cat.close_stdin();
  EXPECT_EQ(cat.get_exit_status(), 0);
  EXPECT_EQ(c.out.size(), 4u + 200000u);
  EXPECT_EQ(c.out.substr(0, 4), "abc\n");
  EXPECT_FALSE(cat.write("late"));

  // The child is gone and its input closed: no SIGPIPE may end this process.
  Process gone({"true"}, "", nullptr, nullptr, true);
  // Waiting does not close our end of the input, so the write below really hits a pipe with no
  // reader.
  gone.get_exit_status();
  EXPECT_FALSE(gone.write(std::string(100000, 'x')));
}

TEST(Process, KillAndTryGetExitStatus) {
  Process p({"sleep", "30"});
  // A value no status can have, to show that a running child leaves the variable alone.
  int status = -5;
  EXPECT_FALSE(p.try_get_exit_status(status));
  EXPECT_EQ(status, -5);
  p.kill();
  EXPECT_EQ(p.get_exit_status(), 128 + SIGTERM);
  EXPECT_TRUE(p.try_get_exit_status(status));
  EXPECT_EQ(status, 128 + SIGTERM);
  p.kill(true);  // reaped: must not signal a recycled pid

  Process q({"sleep", "30"});
  // Signals by pid, past the object, which still reaps the child and reports 128 + 9 = 137.
  Process::kill(q.get_id(), true);
  EXPECT_EQ(q.get_exit_status(), 128 + SIGKILL);
}

TEST(Process, TimeLimit) {
  // A child that ends in time keeps its own status; one that does not is killed at the limit.
  struct Case {
    std::vector<std::string> args;
    int limit_ms;
    int status;
    bool killed;
  } cases[] = {
      {{"sh", "-c", "exit 5"}, 5000, 5, false},
      {{"sleep", "30"}, 200, 128 + SIGKILL, true},
      {{"sh", "-c", "trap '' TERM; exec sleep 30"}, 100, 128 + SIGKILL, true},
      {{"/nonexistent/tool"}, 1000, 127, false},
  };
  // In the third case SIGTERM stays ignored across exec, so it takes SIGKILL to end the child.
  // exec also replaces the shell, leaving no second process to hold the output open.
  for (const auto& c : cases) {
    Process p(c.args, "", [](const char*, size_t) {}, [](const char*, size_t) {});
    // Starts as the opposite of the expected value, so the check fails unless the call writes it.
    bool killed = !c.killed;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.get_exit_status(std::chrono::milliseconds(c.limit_ms), &killed), c.status) << c.args[0];
    EXPECT_EQ(killed, c.killed) << c.args[0];
    // Killed at the limit, not at the child's own end: the slack is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(c.limit_ms + 1000 * KORVA_TEST_TIME_SCALE));
  }
}

TEST(Process, ChunksRespectBufferSize) {
  Captured c;
  Config config;
  config.buffer_size = 4096;
  Process p([] {
        const std::string block(65536, 'q');
        for (int i = 0; i < 16; ++i) std::cout << block;
      },
      c.outReader(), nullptr, false, config);
  EXPECT_EQ(p.get_exit_status(), 0);
  EXPECT_EQ(c.out.size(), 16u * 65536u);
  // The 1048576 bytes therefore arrive in at least 256 chunks.
  EXPECT_LE(c.largest, 4096u);
}

TEST(Process, OtherDescriptorsStayWithParent) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(fd, 0);
  // A function child never calls exec, so a close-on-exec flag would not matter here. fcntl gives
  // -1 for a closed descriptor: status 0 means closed, 1 means still open.
  Process closed([fd] { _exit(::fcntl(fd, F_GETFD) == -1 ? 0 : 1); });
  EXPECT_EQ(closed.get_exit_status(), 0);
  Config inherit;
  inherit.inherit_file_descriptors = true;
  Process kept([fd] { _exit(::fcntl(fd, F_GETFD) == -1 ? 0 : 1); }, nullptr, nullptr, false, inherit);
  EXPECT_EQ(kept.get_exit_status(), 1);
  ::close(fd);
}

// A child started to end with its parent goes when the process that started it is killed.
TEST(Process, ChildEndsWithItsKilledParent) {
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  // A process in between is needed, as the test cannot kill itself; the pipe brings back the pid
  // of its child.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    Config config;
    config.end_with_parent = true;
    Process child(std::vector<std::string>{"sleep", "30"}, "", nullptr, nullptr, false, config);
    const pid_t id = child.get_id();
    if (::write(ids[1], &id, sizeof id) != sizeof id) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  pid_t child = -1;
  ASSERT_EQ(::read(ids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Gone, or a zombie of whoever adopted it.
  auto gone = [child] {
    // The line starts with the pid, the name in brackets and the state. Reading by words works
    // because "(sleep)" has no space. A missing file means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  // The child is not ours, so waitpid cannot wait for it; its state is polled for up to ten
  // seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gone() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone());
  ::kill(child, SIGKILL);
  ::close(ids[0]);
  ::close(ids[1]);
}
