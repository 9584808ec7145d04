// The real program on the simulated board while its camera fails, is unplugged and recovers (the
// board simulator's faults file): the failed passes publish nothing and are logged without a
// line each, and the images come back once the camera opens again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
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

// A camera that fails (every request refused) or is unplugged and plugged in again (its open
// descriptor dead): the program publishes nothing from it, closes it once it is gone (at once
// for a dead descriptor, after about a second of failed reads otherwise), opens it again every
// 2 s as at start, and publishes fresh images as soon as it opens. Its failures are written once.
TEST(CameraFaults, AGoneCameraIsClosedAndOpenedAgain) {
  struct Case {
    const char* name;
    const char* fault;
    bool mend;  // the camera opens again only once the fault is gone
  } cases[] = {
      {"failing", "/dev/video0 fail\n", true},
      {"unplugged", "/dev/video0 unplug\n", false},
  };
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

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = program.output().size();
    auto after = [&](const std::string& text) {
      return waitUntil([&] { return program.output().find(text, before) != std::string::npos; }, 15s);
    };
    board.write("/sim/faults", c.fault);
    ASSERT_TRUE(after("Error reading image: ")) << program.output().substr(before);
    ASSERT_TRUE(after("Camera gone (")) << program.output().substr(before);
    const auto gone = listener->now();
    if (c.mend) {
      // While the fault holds, each attempt to open it fails, and it publishes nothing: at most
      // the image and camera information that were on their way.
      const size_t shown = images.count(), info_shown = infos.count();
      ASSERT_TRUE(waitUntil(
          [&] { return korva::sim::occurrences(program.output().substr(before), "Can't open the camera") >= 2; },
          15s))
          << program.output().substr(before);
      EXPECT_LE(images.count(), shown + 1);
      EXPECT_LE(infos.count(), info_shown + 1);
      // Each line goes to standard error and to the log.
      EXPECT_LE(korva::sim::occurrences(program.output().substr(before), "Error reading image: "), 6u);
      board.write("/sim/faults", "");
    }
    ASSERT_TRUE(after("Camera is open! ")) << program.output().substr(before);
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto m = images.messages();
          return std::count_if(m.begin(), m.end(), [&](const auto& i) { return rclcpp::Time(i.header.stamp) > gone; }) >=
                 5;
        },
        10s))
        << "no fresh images after the camera opened again\n"
        << program.output().substr(before);
    EXPECT_TRUE(after("Image read works again after ")) << program.output().substr(before);
    board.write("/sim/faults", "");
  }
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
