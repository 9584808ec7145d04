// The servo probes on a simulated encoder and on duty-cycle FIFOs: the zero register and file,
// and the motor run that always ends with a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korva/sim/pwm_fifos.hpp"
#include "probe_tools.hpp"

namespace {

using Probe = korva::probe::test::Run;
using korva::probe::test::exitedWith;
using korva::probe::test::tool;
using namespace std::chrono_literals;

const char* const kEncoder =
    "devices:\n"
    "  - kind: i2c\n"
    "    path: /dev/i2c-0\n"
    "    chips:\n"
    "      - {model: AS5048B, address: 0x40, position: 1234}\n";

// The servo's four motors: (chip, channel A, channel B).
const int kChannels[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};

void encoderBoard(const korva::sim::BoardRoot& root) {
  root.write("/sim/board.yaml", kEncoder);
  root.mkdir("/opt/korva/config/permanent");
}

// The low 16 bits of the value go to the register, which keeps 14 of them: the tool tells what
// it holds, as the file does.
TEST(ServoProbe, WriteZeroTellsWhatTheRegisterAndFileHold) {
  const struct {
    const char* given;
    const char* held;
  } cases[] = {{"70000", "4464"}, {"20000", "3616"}, {"16383", "16383"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    korva::sim::BoardRoot root;
    encoderBoard(root);
    korva::sim::PwmFifos fifos(root);  // Init opens every motor's duty files
    for (const auto& ch : kChannels) {
      fifos.Add(ch[0], ch[1]);
      fifos.Add(ch[0], ch[2]);
    }
    Probe run(tool("probe_servo_write_zero", {c.given}));
    const int status = run.wait(10s);
    EXPECT_TRUE(exitedWith(status, 0)) << run.out() << run.err();
    EXPECT_NE(run.out().find(std::string("Success. New zero value: ") + c.held + "\n"), std::string::npos)
        << run.out();
    EXPECT_EQ(root.read("/opt/korva/config/permanent/actuator-zero"), c.held);
  }
}

struct MotorCase {
  const char* what;
  std::vector<std::string> args;
  std::vector<int> driven;  // motors that get the speed
  std::string a, b;         // what the driven motors' channels receive first
  std::string pwm_max;      // the four "pwm max" lines show this
  int signal;               // sent while running (run time 10 s); 0 for none
};

TEST(ServoProbe, MotorRunsAtTheSpeedThenStops) {
  const MotorCase cases[] = {
      {"one motor forward", {"0", "0.5", "1", "700000", "1"}, {0}, "350000", "0", "700000", 0},
      {"all motors backward, low maximum", {"-1", "-0.25", "1", "900", "1"}, {0, 1, 2, 3}, "0", "225", "900", 0},
      {"resolution only (default run time)", {"0", "0.5", "12"}, {0}, "6", "0", "700000", 0},
      {"interrupted", {"3", "1", "1", "1000", "10"}, {3}, "1000", "0", "1000", SIGINT},
      {"hung up", {"-1", "1", "1", "1000", "10"}, {0, 1, 2, 3}, "1000", "0", "1000", SIGHUP},
      {"quit", {"1", "1", "1", "1000", "10"}, {1}, "1000", "0", "1000", SIGQUIT},
      {"output pipe closed", {"2", "1", "1", "1000", "10"}, {2}, "1000", "0", "1000", SIGPIPE},
      {"suspended", {"0", "1", "1", "1000", "10"}, {0}, "1000", "0", "1000", SIGTSTP},
      {"user signal", {"1", "1", "1", "1000", "10"}, {1}, "1000", "0", "1000", SIGUSR1},
      {"over the CPU limit", {"2", "1", "1", "1000", "10"}, {2}, "1000", "0", "1000", SIGXCPU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    korva::sim::BoardRoot root;
    encoderBoard(root);
    korva::sim::PwmFifos fifos(root);
    for (const auto& ch : kChannels) {
      fifos.Add(ch[0], ch[1]);
      fifos.Add(ch[0], ch[2]);
    }
    Probe run(tool("probe_servo_motor", c.args));
    // The tool prints nothing while it drives: watch the FIFOs themselves, for each motor
    // until both its channels were written. quiet: the last look that found both still empty.
    auto channels = [&](int m, std::chrono::seconds within, std::chrono::steady_clock::time_point* quiet = nullptr) {
      std::string a, b;
      const auto deadline = std::chrono::steady_clock::now() + within;
      while ((a.empty() || b.empty()) && std::chrono::steady_clock::now() < deadline) {
        const auto look = std::chrono::steady_clock::now();
        a += fifos.Take(kChannels[m][0], kChannels[m][1]);
        b += fifos.Take(kChannels[m][0], kChannels[m][2]);
        if (quiet && a.empty() && b.empty()) *quiet = look;
        std::this_thread::sleep_for(2ms);
      }
      return std::make_pair(a, b);
    };
    // The run time starts after the drive command is written, so after this moment: a start-up
    // slowed by a loaded machine does not count against it.
    auto before_drive = std::chrono::steady_clock::now();
    const auto [a, b] = channels(c.driven.front(), 30s, &before_drive);
    ASSERT_FALSE(a.empty() || b.empty()) << "no drive command\n" << run.out() << run.err();
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    for (int m : c.driven) {
      if (m == c.driven.front()) continue;
      EXPECT_EQ(channels(m, 30s), std::make_pair(c.a, c.b)) << "motor " << m;
    }
    if (c.signal != 0) run.signal(c.signal);
    if (c.signal == SIGTSTP) {
      // The motors stop before the tool suspends itself, so they are seen stopped before it
      // is continued.
      for (int m : c.driven) {
        EXPECT_EQ(channels(m, 30s), std::make_pair(std::string("0"), std::string("0"))) << "motor " << m;
      }
      run.signal(SIGCONT);
    }
    const int status = run.wait(30s);
    ASSERT_NE(status, -1) << "still running\n" << run.out();
    if (c.signal != 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - before_drive, 10s);  // before its run time
      EXPECT_TRUE(exitedWith(status, 128 + c.signal)) << status;
    } else {
      EXPECT_TRUE(exitedWith(status, 0)) << run.out() << run.err();
    }
    // Every motor driven is stopped: torque off writes 0 on both channels (once).
    const std::string stop = c.signal == SIGTSTP ? "" : "0";
    for (int m : c.driven) {
      EXPECT_EQ(fifos.Take(kChannels[m][0], kChannels[m][1]), stop) << "motor " << m;
      EXPECT_EQ(fifos.Take(kChannels[m][0], kChannels[m][2]), stop) << "motor " << m;
    }
    std::string lines = "Testing to control motors\n";
    for (int i = 0; i < 4; ++i) lines += "pwm max " + c.pwm_max + "\n";
    EXPECT_EQ(run.out().substr(0, lines.size()), lines);
    EXPECT_NE(run.out().find("Init was successful!\n"), std::string::npos);
  }
}

}  // namespace
