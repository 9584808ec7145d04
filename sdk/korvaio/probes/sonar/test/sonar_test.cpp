// The sonar probes on a simulated RCWL-1005 linked to the board root's port.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>

#include "korva/sim/ultrasonic.hpp"
#include "probe_tools.hpp"

namespace {

using Probe = korva::probe::test::Run;
using Ranger = korva::probe::test::SerialBoard<korva::sim::UltrasonicSim>;
using korva::probe::test::context;
using korva::probe::test::exitedWith;
using korva::probe::test::tool;
using namespace std::chrono_literals;

// Runs the built tools as separate processes against a simulated ranger and judges them by output
// and exit status. The distance test first waits for readings, then silences the simulator,
// because only a failed read ends that tool. The ping test needs no such step, since its tool ends
// by itself.
TEST(SonarProbe, PrintsDistancesUntilTheRangerFallsSilent) {
  korva::sim::UltrasonicOptions options;
  options.distance_mm = 1500;
  Ranger board("/dev/ttySTM1", options);

  Probe run(tool("probe_sonar_read"));
  // The lazy middle group skips whatever lines follow the opening one; then two readings in direct
  // succession are required, which shows that the loop repeats.
  const std::regex lines(R"(^Pinging Sonar Sensor @ /dev/ttySTM1\n(?:[^\n]*\n)*?)"
                         R"(\[T: \d+\] ReadDistance \[mm\]:\t 1500\n\[T: \d+\] ReadDistance \[mm\]:\t 1500\n)");
  ASSERT_TRUE(run.readUntil([&] { return std::regex_search(run.out(), lines); }, 10s))
      << context(run);

  board.sim.setSilent(true);
  const int status = run.wait(10s);
  ASSERT_NE(status, -1) << "still reading a silent port\n" << run.out();
  // WIFEXITED comes first because the exit status has a meaning only for a process that was not
  // killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(run.out().find("ERROR: No valid distance frame received within"), std::string::npos) << run.out();
}

TEST(SonarProbe, PingAnswers) {
  Ranger board("/dev/ttySTM1");
  Probe run(tool("probe_sonar_ping"));
  const int status = run.wait(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << context(run);
  EXPECT_NE(run.out().find("Ping was successful!\n"), std::string::npos) << run.out();
}

}  // namespace
