// The real program on the simulated board while its camera fails and recovers (the board
// simulator's faults file): each capture pass reports the failed read and publishes nothing,
// and the images come back once the camera answers again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>

using namespace std::chrono_literals;
using korva::sim::waitUntil;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kTopic = "/korva/camera/id001/image";

}  // namespace

TEST(CameraFaults, FailedReadsPublishNothingUntilTheCameraAnswers) {
  ASSERT_EQ(korva::sim::busyPort(5510), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "camera", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.mkdir("/home/korva");
  board.write("/sim/board.yaml", "devices:\n  - kind: v4l2\n    path: /dev/video0\n    still: true\n"
                                 "  - kind: v4l2_model\n    camera: /dev/video0\n    model: usb\n");

  korva::sim::ListenerNode listener{"camera_faults_listener"};
  korva::sim::TopicListener<sensor_msgs::msg::CompressedImage> images(listener, kTopic + "/compressed",
                                                                      rclcpp::SensorDataQoS());
  korva::sim::TopicListener<sensor_msgs::msg::CameraInfo> infos(listener, kTopic + "/camera_info",
                                                                rclcpp::SensorDataQoS());
  korva::sim::Program program(korva::sim::boardCommand({KORVA_CAMERA_PROGRAM}));
  ASSERT_TRUE(program.waitFor("NUV Camera Ready.", 20s)) << program.output();
  ASSERT_TRUE(images.waitCount(3, 10s)) << program.output();

  board.write("/sim/faults", "/dev/video0 fail\n");
  ASSERT_TRUE(program.waitFor("Error reading image: ", 5s)) << program.output();
  // From the first reported failure on, three more failed passes bring at most the one image
  // and camera information that was on its way.
  const size_t shown = images.count(), info_shown = infos.count();
  const size_t failed = korva::sim::occurrences(program.output(), "Error reading image: ");
  ASSERT_TRUE(
      waitUntil([&] { return korva::sim::occurrences(program.output(), "Error reading image: ") >= failed + 3; }, 5s));
  EXPECT_LE(images.count(), shown + 1);
  EXPECT_LE(infos.count(), info_shown + 1);

  board.write("/sim/faults", "");
  EXPECT_TRUE(images.waitCount(images.count() + 5, 5s)) << "the images did not come back\n" << program.output();
  EXPECT_EQ(program.wait(0ms), -1) << "the program ended: " << program.output();
}

// The service manager's stop while the program still waits for its camera is a normal stop.
TEST(CameraFaults, StopWhileWaitingForTheCameraEndsWithZero) {
  ASSERT_EQ(korva::sim::busyPort(5510), "");
  korva::sim::BoardRoot board;
  korva::sim::layDeviceBoard(board, "camera", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.mkdir("/home/korva");
  korva::sim::Program program(korva::sim::boardCommand({KORVA_CAMERA_PROGRAM}));
  ASSERT_TRUE(program.waitFor("Try to open the camera...", 20s)) << program.output();
  program.signal(SIGTERM);
  const int status = program.wait(20s);
  ASSERT_NE(status, -1) << "the program did not end: " << program.output();
  EXPECT_EQ(korva::sim::exitCode(status), 0) << program.output();
}
