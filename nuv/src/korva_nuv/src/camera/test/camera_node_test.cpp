// The node over a fake camera in this process: what the first start declares for the camera it
// finds, what later starts load, and when control parameters reach the camera.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <thread>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/full_folder.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/wait.hpp>
#include <yaml-cpp/yaml.h>

#include "CAMNode.hpp"

using namespace std::chrono_literals;
using korva::sim::BoardRoot;
using korva::sim::FakeControl;
using korva::sim::FakeFormat;
using korva::sim::FakeV4L2Camera;

namespace {

const std::string kConfig = "/opt/korva/config/current/";
const std::string kLaunch = kConfig + "camera/launch_config_camera.yaml";
const std::string kParams = kConfig + "camera/launch_param_camera.yaml";
const std::string kFactory = "/opt/korva/config/default/camera/";

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

std::string launchConfig(int mode, int param_init) {
  return "node:\n  mode: " + std::to_string(mode) + "\n  param_init: " + std::to_string(param_init) +
         "\n  keep_me: 7\nsensor_1:\n  name: v4l\n  video_port: 0\n  format: 0\n  memory: 0\n";
}

const std::vector<FakeControl> kControls = {
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0, {}, 128},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 95, 1, 32, 0, {}, 32},
    {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, 0, {}, 0},
    {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 0, {}, 1},
    {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", V4L2_CTRL_TYPE_MENU, 0, 3, 1, 1, 0,
     {{0, "Disabled"}, {1, "50 Hz"}, {3, "Auto"}}, 1},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER, 2800, 6500, 10, 4600,
     V4L2_CTRL_FLAG_INACTIVE, {}, 4600},
    {V4L2_CID_EXPOSURE_AUTO_PRIORITY + 100, "Reset (Button)", V4L2_CTRL_TYPE_BUTTON, 0, 0, 0, 0, 0, {}, 0},
};

class CameraNode : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path_).c_str(), 1);
    setenv("KORVA_STUB_DIR", board_.path("/stub").c_str(), 1);
    board_.write("/opt/korva/config/permanent/hardware.vmx", "KRV42\nCamera\n");
    board_.write("/proc/cpuinfo", "Serial\t\t: 00000000c0ffee42\n");
    board_.write(kConfig + "manager/launch_config_manager.yaml",
                 "node:\n  mode: 0\n  name_space: default\n  frame_id: cam_link\n");
    board_.mkdir(kFactory);
    board_.mkdir("/opt/korva/log");
    cam_ = FakeV4L2Camera::install("/dev/video0");
    cam_->controls = kControls;
  }
  void TearDown() override {
    node_.reset();
    korva::hostio::fake::clear();
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KORVA_STUB_DIR");
  }

  YAML::Node entry(const std::string& name) {
    const YAML::Node file = YAML::Load(board_.read(kParams));
    for (auto it = file.begin(); it != file.end(); ++it) {
      if (it->second["name"].as<std::string>() == name) return it->second;
    }
    return YAML::Node();
  }
  std::string log() { return board_.read("/opt/korva/log/nuv_cam.txt"); }

  BoardRoot board_;
  std::string old_path_;
  std::shared_ptr<FakeV4L2Camera> cam_;
  std::unique_ptr<CAMNode> node_;
};

struct Shape {
  const char* name;
  std::vector<FakeFormat> formats;
  int mode;
  const char* mode_line;
  std::string options;
  std::string value;
};

class FirstStart : public CameraNode, public ::testing::WithParamInterface<Shape> {};

const Shape kShapes[] = {
    {"usb",
     {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FRMSIZE_TYPE_DISCRETE, {{640, 480}, {320, 240}, {1280, 720}, {640, 360}}},
      {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", V4L2_FRMSIZE_TYPE_DISCRETE, {{160, 120}, {640, 480}}}},
     0, "Normal camera mode", "320x240|640x360|640x480|1280x720", "320x240"},
    {"thermal",
     {{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", V4L2_FRMSIZE_TYPE_DISCRETE, {{160, 120}, {80, 60}}},
      {V4L2_PIX_FMT_GREY, "Grey", V4L2_FRMSIZE_TYPE_DISCRETE, {{160, 120}, {1280, 60}}}},
     1, "Thermal camera mode", "80x60|160x120|1280x60", "80x60"},
    {"no sizes", {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FRMSIZE_TYPE_DISCRETE, {}}}, 0, "Normal camera mode", "",
     "320x240"},
};

INSTANTIATE_TEST_SUITE_P(Cameras, FirstStart, ::testing::ValuesIn(kShapes), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) c = c == ' ' ? '_' : c;
  return n;
});

}  // namespace

// The camera decides the parameters, the mode and the resolution list; everything lands in the
// parameter file, both launch configurations and the factory folder.
TEST_P(FirstStart, DeclaresWhatTheCameraOffers) {
  const Shape& shape = GetParam();
  cam_->formats = shape.formats;
  board_.write(kLaunch, launchConfig(7, 0));
  testing::internal::CaptureStdout();
  node_ = std::make_unique<CAMNode>(kConfig, "nuv_cam");
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(node_->mode, shape.mode);
  EXPECT_NE(log().find(shape.mode_line), std::string::npos) << log();
  EXPECT_EQ(node_->resolution, shape.value);
  const YAML::Node res = entry("resolution");
  ASSERT_TRUE(res.IsMap()) << board_.read(kParams);
  // Without options too: a string record without options takes any text.
  EXPECT_EQ(res["value"].as<std::string>(), shape.value);
  EXPECT_EQ(res["description"].as<std::string>(), "Camera resolution [" + shape.options + "]");
  EXPECT_EQ(res["options"].as<std::string>(""), shape.options);
  EXPECT_EQ(node_->node->get_parameter("resolution").as_string(), shape.value);

  EXPECT_EQ(entry("frequency")["value"].as<int>(), 30);
  EXPECT_EQ(entry("frequency")["max"].as<int>(), 120);
  EXPECT_EQ(entry("topic_publisher_qos")["options"].as<std::string>(), "besteffort|reliable");
  const YAML::Node brightness = entry("brightness");
  EXPECT_EQ(brightness["description"].as<std::string>(), "Control: Brightness");
  EXPECT_EQ(brightness["type"].as<std::string>(), "int");
  EXPECT_EQ(brightness["value"].as<int>(), 128);
  EXPECT_EQ(brightness["min"].as<int>(), 0);
  EXPECT_EQ(brightness["max"].as<int>(), 255);
  EXPECT_EQ(entry("white_balance_automatic")["type"].as<std::string>(), "bool");
  EXPECT_TRUE(entry("white_balance_automatic")["value"].as<bool>());
  EXPECT_EQ(entry("power_line_frequency")["options"].as<std::string>(), "0|1|3");
  EXPECT_EQ(entry("power_line_frequency")["value"].as<std::string>(), "1");
  EXPECT_TRUE(entry("white_balance_temperature").IsMap());  // inactive controls are parameters too
  EXPECT_FALSE(entry("reset_button").IsMap());
  EXPECT_NE(out.find("Unsupported control type Reset (Button)"), std::string::npos);

  // The launch configuration keeps its mode and other keys; both copies and the factory folder
  // hold the first start's outcome.
  for (const std::string& path : {kLaunch, kFactory + "launch_config_camera.yaml"}) {
    const YAML::Node launch = YAML::Load(board_.read(path));
    EXPECT_EQ(launch["node"]["param_init"].as<int>(), 1) << path;
    EXPECT_EQ(launch["node"]["mode"].as<int>(), 7) << path;
    EXPECT_EQ(launch["node"]["keep_me"].as<int>(), 7) << path;
  }
  EXPECT_EQ(board_.read(kFactory + "launch_param_camera.yaml"), board_.read(kParams));
  EXPECT_NE(out.find("mkdir result: \n"), std::string::npos);
  EXPECT_NE(out.find("default param result: \n"), std::string::npos);

  const std::string topic = "/korva/camera/id001/image";
  EXPECT_EQ(node_->node->count_publishers(topic + "/compressed"), shape.mode == 0 ? 1u : 0u);
  EXPECT_EQ(node_->node->count_publishers(topic), shape.mode == 1 ? 1u : 0u);
  EXPECT_EQ(node_->node->count_publishers(topic + "/camera_info"), 1u);

  // From now on a set is checked against the declaration and stored.
  EXPECT_FALSE(node_->node->set_parameter(rclcpp::Parameter("frequency", 500)).successful);
  EXPECT_TRUE(node_->node->set_parameter(rclcpp::Parameter("brightness", 99)).successful);
  EXPECT_EQ(entry("brightness")["value"].as<int>(), 99);
}

TEST_F(CameraNode, ParamInitTwoDeclaresNothing) {
  board_.write(kLaunch, launchConfig(0, 2));
  node_ = std::make_unique<CAMNode>(kConfig, "nuv_cam");
  EXPECT_FALSE(node_->node->has_parameter("frequency"));
  EXPECT_FALSE(node_->node->has_parameter("brightness"));
  EXPECT_FALSE(board_.exists(kParams));
  EXPECT_EQ(node_->frequency, 30);
  EXPECT_EQ(node_->resolution, "320x240");
  EXPECT_EQ(KorvaROS2Node::publisher_qos, "besteffort");
  EXPECT_EQ(YAML::Load(board_.read(kLaunch))["node"]["param_init"].as<int>(), 2);
  EXPECT_EQ(cam_->width, 320u);
}

// A later start loads the file; its mode comes from the launch configuration, not the camera.
// The control parameters reach the camera on the 31st pass after the reopen, and after that on
// each accepted change; equal values, inactive controls and a parameter of the wrong type are
// left alone, each on its own.
TEST_F(CameraNode, LaterStartAppliesControlsOnThe31stPass) {
  board_.write(kLaunch, launchConfig(1, 1));
  board_.write(kParams,
               "p1: {name: frequency, description: f, type: int, value: 60, min: 0, max: 120}\n"
               "p2: {name: topic_publisher_qos, description: q, type: string, value: reliable, "
               "options: besteffort|reliable}\n"
               "p3: {name: resolution, description: r, type: string, value: 160x120, options: 160x120|640x480}\n"
               "p4: {name: brightness, description: b, type: int, value: 200, min: 0, max: 255}\n"
               "p5: {name: contrast, description: c, type: int, value: 32, min: 0, max: 95}\n"
               "p6: {name: saturation, description: s, type: string, value: high}\n"
               "p7: {name: white_balance_automatic, description: w, type: bool, value: false}\n"
               "p8: {name: power_line_frequency, description: p, type: string, value: '3', options: 0|1|3}\n"
               "p9: {name: white_balance_temperature, description: t, type: int, value: 5000, min: 2800, "
               "max: 6500}\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  node_ = std::make_unique<CAMNode>(kConfig, "nuv_cam");
  EXPECT_EQ(node_->mode, 1);
  EXPECT_EQ(node_->frequency, 60);
  EXPECT_EQ(node_->resolution, "160x120");
  EXPECT_EQ(KorvaROS2Node::publisher_qos, "reliable");
  EXPECT_EQ(node_->node->count_publishers("/korva/camera/id001/image"), 1u);
  EXPECT_EQ(cam_->width, 160u);

  auto writes = [&] {
    std::lock_guard<std::mutex> lock(cam_->lock());
    return cam_->control_writes;
  };
  for (auto end = std::chrono::steady_clock::now() + 5s; writes().size() < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);  // nothing more follows
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const auto w = writes();
  ASSERT_EQ(w.size(), 3u) << out << err;
  int opened_at;
  {
    std::lock_guard<std::mutex> lock(cam_->lock());
    opened_at = cam_->stream_on_frames;
  }
  struct Expected {
    uint32_t id;
    int32_t value;
  };
  const Expected expected[] = {
      {V4L2_CID_BRIGHTNESS, 200}, {V4L2_CID_AUTO_WHITE_BALANCE, 0}, {V4L2_CID_POWER_LINE_FREQUENCY, 3}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i].id, expected[i].id) << i;
    EXPECT_EQ(w[i].value, expected[i].value) << i;
    EXPECT_EQ(w[i].frames - opened_at, 31) << i;
  }
  EXPECT_NE(out.find("[APPLY] INT  Brightness = 200"), std::string::npos) << out;
  EXPECT_NE(out.find("[APPLY] BOOL White Balance, Automatic = 0"), std::string::npos);
  EXPECT_NE(out.find("[APPLY] MENU Power Line Frequency = 3"), std::string::npos);
  EXPECT_NE(out.find("[INFO] Skipping inactive control: White Balance Temperature"), std::string::npos);
  EXPECT_NE(out.find("[SKIP] Unsupported control type for: Reset (Button)"), std::string::npos);
  EXPECT_NE(err.find("[ERROR] Failed to apply control Saturation: "), std::string::npos) << err;
  EXPECT_NE(log().find("Init camera params done"), std::string::npos);

  // An accepted change writes just the control that now differs, without waiting for passes.
  ASSERT_TRUE(node_->node->set_parameter(rclcpp::Parameter("brightness", 50)).successful);
  for (auto end = std::chrono::steady_clock::now() + 3s; writes().size() < 4 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  const auto after = writes();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].id, static_cast<uint32_t>(V4L2_CID_BRIGHTNESS));
  EXPECT_EQ(after[3].value, 50);
  EXPECT_EQ(entry("brightness")["value"].as<int>(), 50);
}

// A first start whose parameter file cannot be written leaves the launch configuration saying
// the parameters are not built, so that the next start builds them (one process holds one node
// program: the second start is in the end-to-end test).
TEST_F(CameraNode, FirstStartThatCannotSaveLeavesTheParametersUnbuilt) {
  cam_->formats = kShapes[0].formats;
  board_.write(kLaunch, launchConfig(0, 0));
  board_.mkdir(kParams);  // the parameter file cannot replace a folder
  node_ = std::make_unique<CAMNode>(kConfig, "nuv_cam");
  EXPECT_NE(log().find("Camera parameters not saved; the next start builds them again"), std::string::npos);
  EXPECT_EQ(YAML::Load(board_.read(kLaunch))["node"]["param_init"].as<int>(), 0);
  EXPECT_FALSE(board_.exists(kFactory + "launch_config_camera.yaml"));
  EXPECT_TRUE(node_->node->has_parameter("brightness"));
  // A set that cannot be stored is refused with the reason and leaves the value as it was.
  const auto before = node_->node->get_parameter("brightness").as_int();
  const auto result = node_->node->set_parameter(rclcpp::Parameter("brightness", before == 50 ? 40 : 50));
  EXPECT_FALSE(result.successful);
  EXPECT_NE(result.reason.find("Unable to save parameters"), std::string::npos) << result.reason;
  EXPECT_EQ(node_->node->get_parameter("brightness").as_int(), before);
}

// A later start whose parameter file is damaged builds it again from the camera.
TEST_F(CameraNode, LaterStartRebuildsADamagedParameterFile) {
  cam_->formats = kShapes[0].formats;
  board_.write(kLaunch, launchConfig(0, 1));
  board_.write(kParams, "p1: {name: [frequency");
  node_ = std::make_unique<CAMNode>(kConfig, "nuv_cam");
  EXPECT_NE(log().find("Camera parameter file " + kParams + " unreadable"), std::string::npos) << log();
  EXPECT_EQ(entry("brightness")["value"].as<int>(), 128);
  EXPECT_EQ(entry("resolution")["value"].as<std::string>(), "320x240");
  EXPECT_EQ(YAML::Load(board_.read(kLaunch))["node"]["param_init"].as<int>(), 1);
  EXPECT_EQ(board_.read(kFactory + "launch_param_camera.yaml"), board_.read(kParams));
}

// A camera pulled out for many retries is one spell: its first failure (saying the device is not
// there, not a request on a bad descriptor), a count at most every 5 s and one line when it opens
// again; the device is described once for that open, not at every retry.
TEST_F(CameraNode, UnpluggedCameraIsOneSpellAndOneDescriptionPerOpen) {
  cam_->formats = kShapes[0].formats;
  board_.write(kLaunch, launchConfig(0, 0));
  node_ = std::make_unique<CAMNode>(kConfig, "nuv_cam");
  auto frames = [&] {
    std::lock_guard<std::mutex> lock(cam_->lock());
    return cam_->frames;
  };
  ASSERT_TRUE(korva::sim::waitUntil([&] { return frames() > 0; }, 10s));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cam_->pullOut();
  const std::string failure = "Can't open the camera, re-try... Cannot open /dev/video0: No such file or directory";
  // The count comes with the first retry 5 s after the spell's first line: three retries later.
  const bool counted =
      korva::sim::waitUntil([&] { return log().find(failure + " (") != std::string::npos; }, 30s, 50ms);
  cam_->plugIn();
  const bool back =
      korva::sim::waitUntil([&] { return log().find("Camera open works again after ") != std::string::npos; }, 30s);
  const int reopened = frames();
  const bool streaming = korva::sim::waitUntil([&] { return frames() > reopened; }, 10s);
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(counted) << out;
  ASSERT_TRUE(back) << out;
  EXPECT_TRUE(streaming) << out;
  // Each line goes to standard error and to the log (whose lines reach standard output too).
  EXPECT_GE(korva::sim::occurrences(out, failure), 2u) << out;
  EXPECT_LE(korva::sim::occurrences(out, "Can't open the camera"), 6u) << out;
  EXPECT_EQ(out.find("errno 9"), std::string::npos) << out;
  EXPECT_LE(korva::sim::occurrences(out, "Try to open the camera..."), 2u) << out;
  EXPECT_EQ(korva::sim::occurrences(out, "[v4l2_camera] Driver:"), 1u) << out;
  EXPECT_EQ(korva::sim::occurrences(out, "Camera is open! "), 1u) << out;
}

// Each folder's launch configuration says its parameters are built only once the parameter file
// beside it is written, so that a power cut between the two never leaves the flag without the
// file: here the factory folder has room for one file only, so only one of the two can land.
TEST_F(CameraNode, FirstStartFlagsEachFolderOnlyOnceItsParameterFileIsThere) {
  cam_->formats = kShapes[0].formats;
  board_.write(kLaunch, launchConfig(0, 0));
  std::string factory = board_.path(kFactory);
  factory.pop_back();  // the folder, not its content
  korva::sim::FullFolder full(factory);
  if (!full.mounted()) GTEST_SKIP() << "no mount namespace for a full folder here";
  full.leaveOnePage();
  node_ = std::make_unique<CAMNode>(kConfig, "nuv_cam");
  EXPECT_EQ(YAML::Load(board_.read(kLaunch))["node"]["param_init"].as<int>(), 1);
  EXPECT_TRUE(board_.exists(kParams));
  const std::string flag = kFactory + "launch_config_camera.yaml";
  if (board_.exists(flag) && YAML::Load(board_.read(flag))["node"]["param_init"].as<int>(0) == 1) {
    ASSERT_TRUE(board_.exists(kFactory + "launch_param_camera.yaml")) << "flagged built without its file";
    EXPECT_EQ(board_.read(kFactory + "launch_param_camera.yaml"), board_.read(kParams));
  }
}
