// A stop at any moment of a program's start ends it cleanly, with the status its unit counts
// as a clean stop: the real programs, their start stretched by a parameter file of many
// megabytes, each sent SIGTERM as it starts, while it loads its parameters and once it runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/wait.hpp>

using namespace std::chrono_literals;
using korva::sim::Program;

namespace {

struct Case {
  const char* program;
  const char* board;   // device type of the board
  const char* params;  // the program's parameter file
  const char* ready;   // the last line of its start
  const char* devices; // the simulated board
  std::set<int> clean; // exit statuses its unit counts as a clean stop
};

void stopWhileStarting(const Case& c) {
  const char* const moments[] = {"Node name: ", "Load param from", c.ready};
  for (const char* moment : moments) {
    SCOPED_TRACE(moment);
    korva::sim::BoardRoot board;
    korva::sim::layDeviceBoard(board, c.board, KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
    board.write("/sim/board.yaml", c.devices);
    // A long comment is read and parsed like any entry: a longer start, the file still within
    // the size a parameter file is read up to.
    std::string text = board.read(c.params);
    const std::string line = "# " + std::string(98, 'x') + "\n";
    text.reserve(text.size() + 35000 * line.size());
    for (int i = 0; i < 35000; ++i) text += line;
    board.write(c.params, text);

    Program program(korva::sim::boardCommand({c.program}));
    ASSERT_TRUE(program.waitFor(moment, 60s)) << program.output();
    program.signal(SIGTERM);
    const int status = program.wait(30s);
    ASSERT_NE(status, -1) << "still running: " << program.output();
    // A stop that comes before the program has set up its handlers (a slow build) ends it by
    // the signal's default: systemd counts that as a clean stop too, and nothing is driven yet.
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGTERM) << program.output();
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status << program.output();
      EXPECT_EQ(c.clean.count(WEXITSTATUS(status)), 1u) << WEXITSTATUS(status) << "\n" << program.output();
    }
    EXPECT_EQ(program.output().find("terminate called"), std::string::npos) << program.output();
  }
}

}  // namespace

TEST(StopWhileStarting, K8) {
  stopWhileStarting({KORVA_K8_PROGRAM, "k8", "/opt/korva/config/current/k8/launch_param_k8.yaml", "NUV K8 Ready",
                     "devices:\n  - kind: can\n", {0}});
}

TEST(StopWhileStarting, Jfz) {
  stopWhileStarting({KORVA_JFZ_PROGRAM, "jfz", "/opt/korva/config/current/jfz/launch_param_jfz.yaml",
                     "NUV JFZ ADC and PWM Ready", "devices: []\n", {0}});
}

TEST(StopWhileStarting, System) {
  stopWhileStarting({KORVA_SYSTEM_PROGRAM, "k8", "/opt/korva/config/current/k8/launch_param_system.yaml",
                     "NUV System Ready", "devices: []\n", {0, SIGTERM}});
}

TEST(StopWhileStarting, Servo2) {
  stopWhileStarting({KORVA_SERVO2_PROGRAM, "servo2", "/opt/korva/config/current/servo2/1/launch_param_servo2.yaml",
                     "NUV Servo2 Ready", "devices:\n  - kind: can\n", {0, SIGINT, SIGTERM}});
}

TEST(StopWhileStarting, Servo) {
  stopWhileStarting({KORVA_SERVO_PROGRAM, "servo", "/opt/korva/config/current/servo/1/launch_param_servo.yaml",
                     "NUV Servo Ready",
                     "devices:\n"
                     "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
                     "  - kind: servo_plant\n    latency_us: 100\n    angle: 0.5\n",
                     {0, SIGINT, SIGTERM}});
}

TEST(StopWhileStarting, Manager) {
  stopWhileStarting({KORVA_MANAGER_PROGRAM, "servo", "/opt/korva/config/current/manager/launch_param_manager.yaml",
                     "NUV Manager Ready", "devices: []\n", {0}});
}

TEST(StopWhileStarting, W4k) {
  stopWhileStarting({KORVA_W4K_PROGRAM, "w4k", "/opt/korva/config/current/w4k/launch_param_w4k.yaml", "NUV W4K Ready",
                     "devices: []\n", {0}});
}
