// The sonar probes on a simulated RCWL-1005 linked to the board root's port.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>

#include "korva/sim/board_preload.hpp"
#include "korva/sim/board_root.hpp"
#include "korva/sim/ultrasonic.hpp"
#include "probe_runner.hpp"

namespace {

using Probe = korva::probe::test::Run;
using namespace std::chrono_literals;

std::vector<std::string> tool(const std::string& name) {
  return korva::sim::boardCommand({std::string(KORVA_BIN_DIR) + "/" + name});
}

TEST(SonarProbe, PrintsDistancesUntilTheRangerFallsSilent) {
  korva::sim::BoardRoot root;
  korva::sim::UltrasonicOptions options;
  options.distance_mm = 1500;
  korva::sim::UltrasonicSim ranger(options);
  ranger.port().linkInto(root.dir(), "/dev/ttySTM1");
  ranger.start();

  Probe run(tool("probe_sonar_read"));
  const std::regex lines(R"(^Pinging Sonar Sensor @ /dev/ttySTM1\n(?:[^\n]*\n)*?)"
                         R"(\[T: \d+\] ReadDistance \[mm\]:\t 1500\n\[T: \d+\] ReadDistance \[mm\]:\t 1500\n)");
  ASSERT_TRUE(run.readUntil([&] { return std::regex_search(run.out(), lines); }, 10s))
      << "stdout:\n" << run.out() << "\nstderr:\n" << run.err();

  ranger.setSilent(true);
  const int status = run.wait(10s);
  ASSERT_NE(status, -1) << "still reading a silent port\n" << run.out();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(run.out().find("ERROR: No valid distance frame received within"), std::string::npos) << run.out();
  ranger.stop();
}

TEST(SonarProbe, PingAnswers) {
  korva::sim::BoardRoot root;
  korva::sim::UltrasonicSim ranger;
  ranger.port().linkInto(root.dir(), "/dev/ttySTM1");
  ranger.start();
  Probe run(tool("probe_sonar_ping"));
  const int status = run.wait(10s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.out() << run.err();
  EXPECT_NE(run.out().find("Ping was successful!\n"), std::string::npos) << run.out();
  ranger.stop();
}

}  // namespace
