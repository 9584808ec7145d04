// The daemon's presses, from a short press to the factory reset, and its ends.
#include "reset_button_fixture.hpp"

using namespace std::chrono_literals;
using namespace reset_button_test;

TEST_F(ResetButton, ShortPressOnlySwitchesTheLeds) {
  auto daemon = start();
  EXPECT_EQ(button({"hold", "1.5"}), "ok\n");
  // Both have acted: the main loop on the release, the checking thread on its last look.
  EXPECT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kOff) > 0 && !checking(*daemon); }, 10s));
  EXPECT_EQ(stop(*daemon), 0) << daemon->output();
  EXPECT_EQ(calls(), (std::vector<std::string>{kOn, kOff}));
  EXPECT_EQ(root_.read("/sys/class/leds/led-nuv/brightness"), "0\n");
  const std::string out = daemon->output();
  EXPECT_NE(out.find(" Korva reset handler v 1.0.0 \n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Falling edge detected...\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Rising edge detected...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("shutting down"), std::string::npos) << out;
}

TEST_F(ResetButton, ThreeSecondPressShutsDownOnRelease) {
  auto daemon = start();
  // Three seconds from the daemon's sight of the press (its lights going on), which a loaded
  // machine may delay: a fixed hold from here could be under two seconds on the daemon's clock.
  EXPECT_EQ(button({"press"}), "ok\n");
  ASSERT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kOn) > 0; }, 10s, 20ms)) << daemon->output();
  std::this_thread::sleep_for(3s);  // the press's own time
  EXPECT_EQ(button({"release"}), "ok\n");
  EXPECT_TRUE(korva::sim::waitUntil(
      [&] { return count(calls(), kShutdown) > 0 && count(calls(), kOff) > 0 && !checking(*daemon); }, 10s));
  EXPECT_EQ(stop(*daemon), 0);
  const auto c = calls();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.front(), kOn);
  EXPECT_EQ(count(c, kOff), 1u);
  EXPECT_EQ(count(c, kShutdown), 1u);
  EXPECT_NE(daemon->output().find(" Button pressed between 3 to 5 seconds, shutting down system...\n"),
            std::string::npos)
      << daemon->output();
}

TEST_F(ResetButton, EightSecondPressBlinksFromTheSixthSecond) {
  auto daemon = start();
  // The daemon times the press from its own sight of it, which a loaded machine may delay, so
  // the press lasts until the daemon has blinked twice, not a fixed time that its clock might
  // see as too short.
  const auto pressed = korva::sim::Clock::now();
  EXPECT_EQ(button({"press"}), "ok\n");
  ASSERT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kOn) >= 2; }, 20s, 20ms)) << daemon->output();
  // The first blink, seen here after it came: none before the sixth second of the press.
  EXPECT_GE(korva::sim::Clock::now() - pressed, 6s);
  ASSERT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kOn) >= 3; }, 20s, 20ms)) << daemon->output();
  EXPECT_EQ(button({"release"}), "ok\n");
  // A blink under way at the release still ends with its own on and off before the checking
  // thread ends; the main loop has switched the lights off for the release.
  EXPECT_TRUE(korva::sim::waitUntil([&] {
    const auto c = calls();
    return !checking(*daemon) && daemon->output().find(" Rising edge detected...\n") != std::string::npos &&
           !c.empty() && c.back() == kOff;
  }, 15s)) << daemon->output();
  EXPECT_EQ(stop(*daemon), 0);
  const auto c = calls();
  EXPECT_GE(count(c, kOn), 3u) << c.size();  // the press and at least two blinks
  EXPECT_EQ(c.back(), kOff);
  EXPECT_EQ(count(c, kShutdown), 0u);
  EXPECT_FALSE(root_.exists(kMarker));
}

TEST_F(ResetButton, LongPressStartsOneFactoryResetAndLaterEdgesStayUnread) {
  auto daemon = start();
  // Held until the sequence has run (its last command, then the checking thread ends).
  EXPECT_EQ(button({"press"}), "ok\n");
  EXPECT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kShutdown) == 1 && !checking(*daemon); }, 40s, 50ms))
      << daemon->output();
  const auto at_release = calls();
  EXPECT_EQ(button({"release"}), "ok\n");
  EXPECT_EQ(button({"hold", "0.5"}), "ok\n");
  // While the reset runs the main loop looks at pending edges once a second: a read of them
  // would show within one turn.
  EXPECT_FALSE(korva::sim::waitUntil([&] { return calls() != at_release; }, 1100ms, 50ms));
  EXPECT_EQ(stop(*daemon), 0);
  const auto c = calls();
  EXPECT_EQ(c, at_release);  // neither release nor the next press was acted on
  ASSERT_GE(c.size(), 6u);
  EXPECT_EQ(c.front(), kOn);
  // Blinks from the sixth second, then the sequence, once.
  EXPECT_EQ(std::vector<std::string>(c.end() - 5, c.end()),
            (std::vector<std::string>{kOn, kMarkerCmd, kImage, kOff, kShutdown}));
  EXPECT_EQ(count(c, kShutdown), 1u);
  EXPECT_EQ(count(c, kMarkerCmd), 1u);
  EXPECT_GE(count(c, kOn), 4u);
  ASSERT_TRUE(root_.exists(kMarker));
  EXPECT_EQ(root_.read(kMarker), "");
  const std::string out = daemon->output();
  EXPECT_NE(out.find("\nButton pressed between for 10 seconds, system factory setting...\n"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "Falling edge detected..."), 1u) << out;
  EXPECT_EQ(occurrences(out, "Rising edge detected..."), 0u) << out;
}

TEST_F(ResetButton, ExistingMarkerKeepsItsContent) {
  root_.write(kMarker, "left by an earlier reset\n");
  const std::string marker = root_.path(kMarker);
  timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, marker.c_str(), old, 0), 0);
  auto daemon = start();
  // Held until the sequence has run: a fixed hold just past 10 s may end before the checking
  // thread, slowed by its blinks on a loaded machine, looks again.
  EXPECT_EQ(button({"press"}), "ok\n");
  EXPECT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kShutdown) == 1 && !checking(*daemon); }, 40s, 50ms))
      << daemon->output();
  EXPECT_EQ(button({"release"}), "ok\n");
  EXPECT_EQ(stop(*daemon), 0);
  EXPECT_EQ(count(calls(), kShutdown), 1u);
  EXPECT_EQ(count(calls(), kMarkerCmd), 1u);
  EXPECT_EQ(root_.read(kMarker), "left by an earlier reset\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000);
}

// What stands at the marker's path and is not a file (touch would leave it so, and the manager
// obeys only a file) is set aside, and the marker made.
TEST_F(ResetButton, MarkerPathThatIsNoFileIsSetAside) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    root_.remove("/stub-calls.log");
    root_.remove(kMarker);
    root_.remove(kMarker + ".rejected");
    if (fifo) {
      root_.mkfifo(kMarker);
    } else {
      root_.mkdir(kMarker + "/inside");
    }
    auto daemon = start();
    EXPECT_EQ(button({"press"}), "ok\n");
    EXPECT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kShutdown) == 1 && !checking(*daemon); }, 40s, 50ms))
        << daemon->output();
    EXPECT_EQ(button({"release"}), "ok\n");
    EXPECT_EQ(stop(*daemon), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(root_.path(kMarker).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(::lstat(root_.path(kMarker + ".rejected").c_str(), &st), 0);
    EXPECT_EQ(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    EXPECT_EQ(occurrences(daemon->output(), "Factory reset marker " + kMarker + " is not a file: set aside as " +
                                                kMarker + ".rejected\n"),
              1u)
        << daemon->output();
  }
}

TEST_F(ResetButton, BouncingPressLeavesTheButtonWorking) {
  auto daemon = start();
  EXPECT_EQ(button({"bounce", "5"}), "ok\n");
  // Every release read and no press being timed: the next press is a fresh one.
  EXPECT_TRUE(korva::sim::waitUntil([&] {
    return occurrences(daemon->output(), "Rising edge detected...") == 5 && !checking(*daemon);
  }, 30s)) << daemon->output();
  // The daemon times the press from the start of its checking thread, which a loaded machine may
  // delay well after the press: held from there for the middle of the shutdown window.
  EXPECT_EQ(button({"press"}), "ok\n");
  ASSERT_TRUE(korva::sim::waitUntil([&] { return checking(*daemon); }, 30s, 20ms)) << daemon->output();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(button({"release"}), "ok\n");
  // The checking thread has ended too: the stop is a SIGINT, which should meet only the main loop.
  EXPECT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kShutdown) > 0 && !checking(*daemon); }, 30s))
      << daemon->output();
  EXPECT_EQ(stop(*daemon), 0) << daemon->output();
  EXPECT_EQ(count(calls(), kShutdown), 1u) << daemon->output();
}

TEST_F(ResetButton, SigintEndsTheDaemonCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's own thread teardown reports a bogus overflow in sigaltstack when the
  // interrupted checking thread of the preloaded daemon ends; the plain build runs this case.
  GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
  // Each row: whether the button is held when SIGINT arrives.
  for (bool pressed : {false, true}) {
    auto daemon = start();
    if (pressed) {
      EXPECT_EQ(button({"press"}), "ok\n");
      EXPECT_TRUE(korva::sim::waitUntil([&] { return !calls().empty() && checking(*daemon); }, 10s))
          << daemon->output();
    }
    EXPECT_TRUE(korva::sim::waitUntil([&] { return waitingForEdges(*daemon); }, 10s)) << daemon->output();
    EXPECT_EQ(stop(*daemon), 0) << daemon->output();  // the checking thread was cancelled and joined
    EXPECT_NE(daemon->output().find("Event wait failed!: Interrupted system call"), std::string::npos)
        << daemon->output();
    EXPECT_EQ(count(calls(), kShutdown), 0u);
  }
}

TEST_F(ResetButton, AbsentChipFailsTheSetUp) {
  auto daemon = start(false);
  const int status = daemon->wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << daemon->output();
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(daemon->output().find("Open chip failed: No such file or directory"), std::string::npos)
      << daemon->output();
  EXPECT_TRUE(calls().empty());
}


// A hold the tool does not finish (Ctrl-C, or any other end of the tool) lets go of the button at
// once: the daemon sees a short press, never the long one that resets the board.
TEST_F(ResetButton, HoldCutShortReleasesTheButton) {
  for (int sig : {SIGINT, SIGKILL}) {
    root_.remove("/stub-calls.log");
    auto daemon = start();
    korva::sim::Program hold({KORVA_SIM_BUTTON, "hold", "12"});
    ASSERT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kOn) > 0; }, 10s, 20ms)) << daemon->output();
    hold.signal(sig);
    const int status = hold.wait(10s);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << ": " << hold.output();
    EXPECT_EQ(WTERMSIG(status), sig);
    if (sig == SIGINT) {
      EXPECT_EQ(hold.output(), "ok released early\n");
    }
    EXPECT_TRUE(korva::sim::waitUntil([&] { return button({"status"}) == "ok released requested\n"; }, 10s)) << sig;
    EXPECT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kOff) > 0 && !checking(*daemon); }, 20s))
        << sig << ": " << daemon->output();
    EXPECT_EQ(stop(*daemon), 0);
    const auto c = calls();
    EXPECT_EQ(count(c, kMarkerCmd), 0u) << sig;
    EXPECT_EQ(count(c, kImage), 0u) << sig;
    EXPECT_FALSE(root_.exists(kMarker)) << sig;
    EXPECT_EQ(daemon->output().find("factory setting"), std::string::npos) << daemon->output();
  }
}

TEST(SimButtonTool, HelpAndUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* start;
  } cases[] = {
      {{"--help"}, 0, "usage: korva-sim-button [--socket PATH] press"},
      {{"-h"}, 0, "usage: korva-sim-button"},
      {{}, 2, "korva-sim-button: no command\nusage: korva-sim-button"},
      // Usage errors are told before any board is asked (this socket does not exist).
      {{"--socket", "/none", "press", "extra"}, 2,
       "korva-sim-button: press takes no argument, got \"extra\"\nusage: korva-sim-button"},
      {{"--socket", "/none", "status", "now"}, 2, "korva-sim-button: status takes no argument"},
      {{"--socket", "/none", "hold"}, 2, "korva-sim-button: hold takes one time in seconds\nusage:"},
      {{"--socket", "/none", "hold", "soon"}, 2, "korva-sim-button: hold time must be 0 to 3600 seconds"},
      {{"--socket", "/none", "bounce", "0"}, 2, "korva-sim-button: bounce count must be 1 to 1000"},
      {{"--socket", "/none", "bounce", "3", "4"}, 2, "korva-sim-button: bounce takes at most one count"},
      {{"--socket", "/none", "toast"}, 2, "korva-sim-button: unknown command \"toast\"\nusage:"},
      {{"--socket", "/none", "bounce", "3"}, 1, "korva-sim-button: cannot reach /none"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> cmd{KORVA_SIM_BUTTON};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    korva::sim::Program p(cmd);
    const int status = p.wait(30s);
    ASSERT_TRUE(WIFEXITED(status)) << p.output();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << p.output();
    EXPECT_EQ(p.output().rfind(c.start, 0), 0u) << p.output();
  }
}

// The board stopping during a hold ends the tool with status 1 and a line that says so.
TEST_F(ResetButton, HoldEndedByTheBoardStoppingSaysSo) {
  auto daemon = start();
  korva::sim::Program hold({KORVA_SIM_BUTTON, "hold", "12"});
  ASSERT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kOn) > 0; }, 10s, 20ms)) << daemon->output();
  daemon->signal(SIGKILL);
  daemon->wait(10s);
  const int status = hold.wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << hold.output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << hold.output();
  EXPECT_NE(hold.output().find("korva-sim-button: no answer from "), std::string::npos) << hold.output();
  EXPECT_NE(hold.output().find(": the board stopped during the hold\n"), std::string::npos) << hold.output();
}
