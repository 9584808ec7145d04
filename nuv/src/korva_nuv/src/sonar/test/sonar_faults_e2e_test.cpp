// The real program, preloaded with the board simulator for its faults file, while its serial
// port fails: the failed read ends the program with status 1 (its service restarts it), and a
// start once the port answers again publishes ranges.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/ultrasonic.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/range.hpp>

using namespace std::chrono_literals;
using korva::sim::Program;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

}  // namespace

TEST(SonarFaults, AFailedPortEndsTheProgramAndARestartRecovers) {
  ASSERT_EQ(korva::sim::busyPort(5540), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "sonar", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.write("/sim/board.yaml", "devices: []\n");  // the port is a pty: the simulator for its faults file
  korva::sim::UltrasonicSim sim({.distance_mm = 1500, .period_ms = 20});
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();

  korva::sim::ListenerNode listener("sonar_faults_listener");
  korva::sim::TopicListener<sensor_msgs::msg::Range> ranges(listener, "/korva/sonar/id001/range", rclcpp::QoS(10));
  {
    Program program(korva::sim::boardCommand({KORVA_SONAR_PROGRAM}));
    ASSERT_TRUE(ranges.waitCount(2, 15s)) << program.output();
    board.write("/sim/faults", "/dev/ttySTM1 fail\n");
    const int status = program.wait(10s);
    ASSERT_NE(status, -1) << "still running after the port failed\n" << program.output();
    EXPECT_EQ(korva::sim::exitCode(status), 1) << program.output();
  }
  board.write("/sim/faults", "");
  const size_t before = ranges.count();
  Program again(korva::sim::boardCommand({KORVA_SONAR_PROGRAM}));
  EXPECT_TRUE(ranges.waitCount(before + 2, 15s)) << again.output();
}
