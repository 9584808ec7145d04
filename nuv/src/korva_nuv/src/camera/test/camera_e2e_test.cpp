// The real program under the board simulator on a board laid out from the factory tree: the
// first start builds its parameters from the fake camera, the ros2 tool lists and sets them from
// another process, images and camera information arrive here, a resolution change reopens the
// camera, a second start loads what the first stored, the browser gets its status, SIGTERM stops
// it cleanly; a parameter file lost at the first start is built at the next, one it cannot read
// is set aside first; and a camera without MJPG publishes raw images.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"

using namespace std::chrono_literals;
using korva::sim::FakeV4L2Camera;
using korva::sim::Clock;
using korva::sim::medianGap;
using korva::sim::Program;
using korva::sim::TopicListener;
using korva::sim::waitUntil;
using sensor_msgs::msg::CameraInfo;
using sensor_msgs::msg::CompressedImage;
using sensor_msgs::msg::Image;
namespace fs = std::filesystem;

namespace {

const std::string kNode = "/korva_camera_id001_nuv_cam";
const std::string kTopic = "/korva/camera/id001/image";
const std::string kCurrent = "/opt/korva/config/current/camera/";
const std::string kDefault = "/opt/korva/config/default/camera/";
// A parameter file far beyond any the program writes.
const size_t kLargeFile = 4u << 20;

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

// A camera board from the factory tree with the simulated camera of the given model.
class CameraBoard : public ::testing::Test {
 protected:
  void lay(const std::string& model) {
    ASSERT_EQ(korva::sim::busyPort(5510), "");
    fs::copy(KORVA_CONFIG_TREE, board_.dir(), fs::copy_options::recursive);
    board_.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\ncamera\n");
    board_.symlink("/proc", "/proc");
    board_.mkdir("/opt/korva/log");
    board_.mkdir("/home/korva");
    board_.write("/sim/board.yaml", "devices:\n  - kind: v4l2\n    path: /dev/video0\n  - kind: v4l2_model\n"
                                    "    camera: /dev/video0\n    model: " + model + "\n");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
  }

  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(korva::sim::boardCommand({KORVA_CAMERA_PROGRAM}));
    EXPECT_TRUE(program->waitFor("NUV Camera Ready. NUV Version: 3.4.0", 20s)) << program->output();
    return program;
  }
  // Runs the ros2 tool to its end; its output. Each run discovers the graph afresh and, like
  // ros2cli without its daemon, gives up on a node that has not answered once the graph seems
  // settled: on a loaded machine the program may answer late, so that case runs it again.
  std::string tool(std::vector<std::string> args) {
    args.insert(args.begin(), KORVA_ROS2_TOOL);
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      Program t(args);
      const int status = t.wait(20s);
      const std::string out = t.output();
      if (out.find("Node not found") != std::string::npos && Clock::now() < deadline) continue;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
      return out;
    }
  }
  // SIGTERM: the program stops its threads, closes the camera and ends normally.
  void stop(Program& program) {
    program.signal(SIGTERM);
    const int status = program.wait(10s);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << program.output();
    const std::string out = program.output();
    EXPECT_NE(out.find("Stop Camera Done"), std::string::npos);
    EXPECT_NE(out.find("close device", out.rfind("Stop Camera\n")), std::string::npos);
  }
  YAML::Node param(const std::string& name) {
    const YAML::Node file = YAML::Load(board_.read(kCurrent + "launch_param_camera.yaml"));
    for (auto it = file.begin(); it != file.end(); ++it) {
      if (it->second["name"].as<std::string>() == name) return it->second;
    }
    return YAML::Node();
  }

  // Index of frame among the test pattern's 32 frames at that size, or -1.
  static int patternIndex(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height, uint32_t format) {
    for (int n = 0; n < 32; ++n) {
      if (FakeV4L2Camera::testFrame(width, height, format, n) == frame) return n;
    }
    return -1;
  }

  korva::sim::BoardRoot board_;
  korva::sim::ListenerNode listener_{"camera_e2e_listener"};
};

}  // namespace

TEST_F(CameraBoard, FirstStartParametersImagesResolutionBrowserAndSecondStart) {
  lay("usb");
  TopicListener<CompressedImage> image_log(listener_, kTopic + "/compressed", rclcpp::SensorDataQoS());
  TopicListener<CameraInfo> info_log(listener_, kTopic + "/camera_info", rclcpp::SensorDataQoS());

  auto program = start();
  {
    const std::string out = program->output();
    EXPECT_NE(out.find("Node name: nuv_cam"), std::string::npos);
    EXPECT_NE(out.find("====== Config and Basic Params =====\nc_name_space: id001\nc_frame_id: base_link\n"
                       "c_mode: 0\np_frequency: 30\np_resolution: 320x240\np_publisher_qosbesteffort\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Korva Web Socket Camera GUI Ready: 5510"), std::string::npos);
  }
  for (const std::string& path : {kCurrent + "launch_config_camera.yaml", kDefault + "launch_config_camera.yaml",
                                   kDefault + "launch_param_camera.yaml"}) {
    ASSERT_TRUE(board_.exists(path)) << path;
  }
  EXPECT_EQ(YAML::Load(board_.read(kCurrent + "launch_config_camera.yaml"))["node"]["param_init"].as<int>(), 1);
  EXPECT_EQ(YAML::Load(board_.read(kDefault + "launch_config_camera.yaml"))["node"]["param_init"].as<int>(), 1);
  EXPECT_EQ(param("resolution")["options"].as<std::string>(), "320x240|640x360|640x480|1280x720");

  // From another process: the list, then a control value that reaches the camera and the file.
  const std::string list = tool({"param", "list", kNode});
  for (const char* name : {"frequency", "topic_publisher_qos", "resolution", "brightness", "contrast",
                           "white_balance_automatic", "power_line_frequency", "white_balance_temperature"}) {
    EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
  }
  tool({"param", "set", kNode, "brightness", "200"});
  EXPECT_EQ(param("brightness")["value"].as<int>(), 200);
  EXPECT_TRUE(program->waitFor("[APPLY] INT  Brightness = 200\n", 3s)) << program->output();
  EXPECT_NE(program->output().find("Succesfully set value for control : Brightness"), std::string::npos);

  // Images are the camera's own bytes, each followed by its camera information.
  ASSERT_TRUE(waitUntil([&] { return image_log.count() >= 10 && info_log.count() >= 10; }, 10s));
  {
    const std::vector<CompressedImage> images = image_log.messages();
    const std::vector<CameraInfo> infos = info_log.messages();
    for (size_t i = images.size() - 5; i < images.size(); ++i) {
      EXPECT_EQ(images[i].format, "jpeg");
      EXPECT_EQ(images[i].header.frame_id, "base_link");
      EXPECT_NE(patternIndex(images[i].data, 320, 240, V4L2_PIX_FMT_MJPEG), -1) << i;
    }
    const CameraInfo& info = infos.back();
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.distortion_model, "plumb_bob");
    EXPECT_EQ(info.d, (std::vector<double>{-0.428635, 0.167437, 0.001243, 0.004107, 0}));
    EXPECT_DOUBLE_EQ(info.k[0], 707.77113);
    EXPECT_DOUBLE_EQ(info.p[6], 233.81019);
    // Every image has its camera information with the same stamp.
    for (size_t i = images.size() - 5; i + 1 < images.size(); ++i) {
      const auto& stamp = images[i].header.stamp;
      EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](const CameraInfo& c) { return c.header.stamp == stamp; }))
          << i;
    }
  }

  // A resolution change reopens the camera at the new size.
  tool({"param", "set", kNode, "resolution", "640x480"});
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto image = image_log.last();
        const auto info = info_log.last();
        return image && info && patternIndex(image->data, 640, 480, V4L2_PIX_FMT_MJPEG) != -1 && info->width == 640u;
      },
      8s))
      << program->output();

  // The browser's status every 40 ms; SIGTERM while it streams.
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5510));
    std::vector<Clock::time_point> at;
    for (int i = 0; i < 12; ++i) {
      auto f = client.next(2000ms);
      ASSERT_TRUE(f);
      DeviceCameraStatus st;
      ASSERT_TRUE(st.ParseFromString(f->data));
      EXPECT_EQ(st.name_space(), "id001");
      EXPECT_EQ(st.frame_id(), "base_link");
      EXPECT_EQ(st.cam_hz(), 30u);
      for (float p : {st.cam_p1(), st.cam_p2(), st.cam_p3(), st.cam_p4(), st.cam_p5()}) EXPECT_FLOAT_EQ(p, 0.5f);
      EXPECT_FALSE(st.has_ros_params());
      at.push_back(f->at);
    }
    const auto gap = medianGap(at, 1);
    EXPECT_GE(gap, 30ms);
    EXPECT_LE(gap, korva::sim::scaled(60ms));
    stop(*program);
  }

  // The second start loads what the first stored and applies it to the (fresh) camera.
  program = start();
  EXPECT_NE(program->output().find("p_resolution: 640x480\n"), std::string::npos) << program->output();
  EXPECT_NE(board_.read("/opt/korva/log/nuv_cam.txt").find("Offline params loading..."), std::string::npos);
  EXPECT_TRUE(program->waitFor("[APPLY] INT  Brightness = 200\n", 5s)) << program->output();
  EXPECT_NE(tool({"param", "get", kNode, "brightness"}).find("200"), std::string::npos);
  stop(*program);
}

// A parameter file that could not be written at the first start (here a folder stands in its
// way) is built at the next start: the program comes up every time instead of failing.
TEST_F(CameraBoard, ParameterFileLostAtTheFirstStartIsBuiltAtTheNext) {
  lay("usb");
  board_.mkdir(kCurrent + "launch_param_camera.yaml");
  auto program = start();
  stop(*program);
  board_.remove(kCurrent + "launch_param_camera.yaml");
  program = start();
  EXPECT_TRUE(param("brightness").IsMap());
  EXPECT_EQ(YAML::Load(board_.read(kCurrent + "launch_config_camera.yaml"))["node"]["param_init"].as<int>(), 1);
  stop(*program);

  // A file that is valid YAML with one damaged entry is built again as well.
  std::string text = board_.read(kCurrent + "launch_param_camera.yaml");
  const auto at = text.find("max:");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 4, "max: [");
  text.insert(text.find('\n', at), "]");
  board_.write(kCurrent + "launch_param_camera.yaml", text);
  ASSERT_NO_THROW(YAML::Load(text));
  program = start();
  EXPECT_NE(board_.read("/opt/korva/log/nuv_cam.txt").find("unreadable"), std::string::npos);
  const YAML::Node rebuilt = YAML::Load(board_.read(kCurrent + "launch_param_camera.yaml"));
  for (auto it = rebuilt.begin(); it != rebuilt.end(); ++it) {
    if (it->second["max"]) {
      EXPECT_TRUE(it->second["max"].IsScalar()) << it->second;
    }
  }
  EXPECT_TRUE(param("brightness").IsMap());
  stop(*program);
}

// A parameter file the program cannot read is kept beside the one it builds: a file as its bytes,
// a link as the link (what it leads to untouched); one that cannot be kept is not written over,
// and a set that would have to store a value there is refused.
TEST_F(CameraBoard, UnreadableParameterFileIsSetAsideBeforeItIsBuiltAgain) {
  lay("usb");
  const std::string file = kCurrent + "launch_param_camera.yaml";
  const std::string aside = file + ".rejected";
  auto program = start();  // the first start builds the file; the starts below load it
  stop(*program);
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37) % 256);
  const std::string large(kLargeFile, '\x7f');
  const std::string outside = board_.dir() + "/elsewhere/launch_param_camera.yaml";
  const std::string built = board_.read(file);
  struct Case {
    const char* name;
    std::function<void()> lay;
    bool kept;
  } cases[] = {
      {"empty", [&] { board_.write(file, ""); }, true},
      {"binary", [&] { board_.write(file, binary); }, true},
      {"large", [&] { board_.write(file, large); }, true},
      {"dangling link", [&] { board_.symlink(file, board_.dir() + "/not-mounted/launch_param_camera.yaml"); }, true},
      {"link to a binary file",
       [&] {
         board_.write("/elsewhere/launch_param_camera.yaml", binary);
         board_.symlink(file, outside);
       },
       true},
      {"read error",
       [&] {
         board_.write(file, built);
         board_.write("/sim/faults", file + " fail\n");
       },
       true},
      {"a folder in its place", [&] { board_.mkdir(file + "/inside"); }, true},
      {"a folder holds the name",
       [&] {
         board_.write(file, binary);
         board_.mkdir(aside + "/inside");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_.write("/sim/faults", "");
    board_.remove(file);
    board_.remove(aside);
    c.lay();
    const fs::path host = board_.path(file);
    const bool link = fs::is_symlink(host);
    const bool folder = fs::is_directory(fs::symlink_status(host));
    const fs::path target = link ? fs::read_symlink(host) : fs::path();
    const std::string before = link || folder ? "" : board_.read(file);
    program = start();
    const std::string log = board_.read("/opt/korva/log/nuv_cam.txt");
    EXPECT_NE(log.find("Camera parameter file " + file + " unreadable ("), std::string::npos) << log;
    if (c.kept) {
      EXPECT_NE(log.find("); set aside as " + aside + "; building it again"), std::string::npos) << log;
      if (link) {
        ASSERT_TRUE(fs::is_symlink(board_.path(aside)));
        EXPECT_EQ(fs::read_symlink(board_.path(aside)), target);
      } else if (folder) {
        EXPECT_TRUE(board_.exists(aside + "/inside"));
      } else {
        EXPECT_EQ(board_.read(aside), before);
      }
      EXPECT_FALSE(fs::is_symlink(host));
      EXPECT_TRUE(param("brightness").IsMap());
      EXPECT_FALSE(board_.exists(kDefault + "launch_param_camera.yaml.rejected"));
    } else {
      EXPECT_NE(log.find("could not be set aside: Is a directory; building the parameters without storing them"),
                std::string::npos)
          << log;
      EXPECT_EQ(board_.read(file), before);
      // Nothing can be stored: a set is refused with the reason, and the value in effect stays.
      const std::string set = tool({"param", "set", kNode, "frequency", "9"});
      EXPECT_NE(set.find("Setting parameter failed: Unable to save parameters: " + file +
                         " could not be set aside and is not written over"),
                std::string::npos)
          << set;
      EXPECT_NE(tool({"param", "get", kNode, "frequency"}).find("Integer value is: 30"), std::string::npos);
      EXPECT_EQ(board_.read(file), before);
    }
    EXPECT_EQ(YAML::Load(board_.read(kCurrent + "launch_config_camera.yaml"))["node"]["param_init"].as<int>(), 1);
    stop(*program);
  }
  EXPECT_EQ(board_.read("/elsewhere/launch_param_camera.yaml"), binary);
}

TEST_F(CameraBoard, ThermalCameraPublishesRawImages) {
  lay("thermal");
  TopicListener<Image> images(listener_, kTopic, rclcpp::SensorDataQoS());
  auto program = start();
  EXPECT_NE(board_.read("/opt/korva/log/nuv_cam.txt").find("Thermal camera mode"), std::string::npos);
  ASSERT_TRUE(images.waitCount(3, 10s)) << program->output();
  {
    const Image img = *images.last();
    EXPECT_EQ(img.encoding, "yuv422");
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.height, 480u);
    EXPECT_EQ(img.step, 1280u);
    EXPECT_EQ(img.is_bigendian, 0);
    EXPECT_NE(patternIndex(img.data, 640, 480, V4L2_PIX_FMT_YUYV), -1);
  }
  EXPECT_EQ(listener_->count_publishers(kTopic + "/compressed"), 0u);
  stop(*program);
}
