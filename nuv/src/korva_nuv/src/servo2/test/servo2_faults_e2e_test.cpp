// The real program on the simulated board while its CAN bus fails (the board simulator's faults
// file): the drive stops answering, the link goes to its fault state and the torque-off service
// says the STOP frame never left; the link starts over once the supply has been off and on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/trigger_call.hpp>

using namespace std::chrono_literals;
using korva::sim::Program;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kPrefix = "/korva/servo2/id001";
const std::string kSupply = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";

}  // namespace

TEST(Servo2Faults, CanFailureLatchesTheFaultUntilThePowerReturns) {
  ASSERT_EQ(korva::sim::busyPort(5520), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "servo2", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  for (int i = 0; i < 20; ++i) {
    board.write("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(i) + "_raw", i == 0 ? "49267\n" : "0\n");
  }
  board.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/gim.sock\n");

  Program drive({KORVA_GIM_DRIVE, "--root", board.dir()});
  ASSERT_TRUE(drive.waitFor("listening", 5s)) << drive.output();
  korva::sim::ListenerNode listener{"servo2_faults_listener"};
  Program program(korva::sim::boardCommand({KORVA_SERVO2_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Motor init done!", 20s)) << program.output();

  board.write("/sim/faults", "can0 fail\n");
  // 255 when the fault query fails first, 100 when a velocity or torque frame does.
  EXPECT_TRUE(program.waitFor("Fault error in motor with code: ", 5s)) << program.output();
  EXPECT_TRUE(program.waitFor("Power or communication problem, please restart the motoro power...", 5s));
  EXPECT_EQ(korva::sim::trigger(listener, kPrefix + "/setTorqueDisable"),
            std::make_pair(false, std::string("Servo set torque OFF, FAILED: Failed to send STOP frame")));

  // The bus works again but the fault holds, as on the board, until the supply goes and comes.
  board.write("/sim/faults", "");
  const size_t latched = korva::sim::occurrences(program.output(), "Power or communication problem");
  EXPECT_TRUE(korva::sim::waitUntil(
      [&] { return korva::sim::occurrences(program.output(), "Power or communication problem") >= latched + 2; }, 5s));
  board.write(kSupply, "0\n");
  EXPECT_TRUE(program.waitFor("Power is not connected!", 5s)) << program.output();
  board.write(kSupply, "49267\n");
  EXPECT_TRUE(
      korva::sim::waitUntil([&] { return korva::sim::occurrences(program.output(), "Motor init done!") == 2; }, 15s))
      << program.output();
  EXPECT_EQ(korva::sim::trigger(listener, kPrefix + "/setTorqueDisable"),
            std::make_pair(true, std::string("Servo set torque OFF, Done")));
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}
