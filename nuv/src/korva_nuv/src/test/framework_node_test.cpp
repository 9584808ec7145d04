// Node base: construction from a board root, command runner, trimming, the QoS switch and the
// helpers device programs share.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "KorvaROS2Node.hpp"
#include "framework_test_support.hpp"

using framework_test::BoardRoot;

namespace {

const std::string kConfig = "/opt/korva/config/current/";

// A board root holding an identity, a cpuinfo and the shared launch configuration; the
// recording stubs first on PATH so "ifconfig" answers from KORVA_STUB_DIR.
class NodeBase : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path_).c_str(), 1);
    setenv("KORVA_STUB_DIR", board_.path("/stub").c_str(), 1);
    board_.write("/proc/cpuinfo", "processor : 0\nSerial\t\t: 00000000c0ffee42\n");
    launchConfig("default", "base_link");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KORVA_STUB_DIR");
  }
  void identity(const std::string& type) {
    board_.write("/opt/korva/config/permanent/hardware.vmx", "serial-card\n" + type + "\n");
  }
  void launchConfig(const std::string& ns, const std::string& frame) {
    board_.write(kConfig + "manager/launch_config_manager.yaml",
                 "node:\n  mode: 1\n  name_space: " + ns + "\n  frame_id: " + frame + "\n");
  }
  // One log manager per process: drop the logger of the previous case.
  std::unique_ptr<KorvaROS2Node> make(const std::string& program, const std::string& word) {
    spdlog::drop("korva_logger");
    return std::make_unique<KorvaROS2Node>(kConfig, program, word);
  }

  BoardRoot board_;
  std::string old_path_;
};

}  // namespace

TEST_F(NodeBase, NamesPathsAndManagers) {
  struct Case {
    const char *identity, *ns, *word, *node_name, *param_path;
    bool manager;
  } cases[] = {
      {"Camera", "default", "camera", "korva_camera_id001_nuv_cam", "camera/launch_param_camera.yaml", true},
      {"servo", "default", "system", "korva_servo_id001_nuv_cam", "servo/launch_param_system.yaml", true},
      {"servo", "arm2", "servo", "korva_servo_arm2_nuv_cam", "servo/launch_param_servo.yaml", false},
      {"imu", "default", "manager", "korva_imu_id001_nuv_cam", "manager/launch_param_manager.yaml", true},
      {"system", "default", "imu", "korva_system_x00000000c0ffee42_nuv_cam", "system/launch_param_imu.yaml",
       false},
      {nullptr, "default", "sonar", "korva_unknown_x00000000c0ffee42_nuv_cam", "unknown/launch_param_sonar.yaml",
       true},
  };
  for (const auto& c : cases) {
    framework_test::fs::remove_all(board_.path("/opt/korva/config/permanent"));
    if (c.identity) identity(c.identity);
    launchConfig(c.ns, "base_link");
    board_.write(kConfig + c.param_path, "p1:\n  name: x\n");
    auto n = make("nuv_cam", c.word);
    EXPECT_EQ(n->node->get_name(), std::string(c.node_name));
    EXPECT_EQ(n->node->get_namespace(), std::string("/"));
    EXPECT_EQ(n->launch_param_path, kConfig + c.param_path);
    EXPECT_EQ(n->launch_config_path, kConfig + "manager/launch_config_manager.yaml");
    EXPECT_EQ(n->launch_param_text, "p1:\n  name: x\n");
    EXPECT_EQ(n->frame_id, "base_link");
    EXPECT_EQ(n->launch_config["node"]["mode"].as<int>(), 1);
    EXPECT_EQ(n->parameter_manager != nullptr, c.manager) << c.word;
    ASSERT_NE(n->log_manager, nullptr);
    EXPECT_EQ(n->log_manager->path, "/opt/korva/log/nuv_cam.txt");
    EXPECT_EQ(n->version, "3.4.0");
    EXPECT_FALSE(n->stop_threads);
  }
}

TEST_F(NodeBase, MissingFiles) {
  identity("sonar");
  // No parameter file: an error line, construction goes on with an empty text.
  testing::internal::CaptureStderr();
  auto n = make("nuv_son", "sonar");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Error: Unable to open file " + kConfig + "sonar/launch_param_sonar.yaml"),
            std::string::npos);
  EXPECT_EQ(n->launch_param_text, "");
  n.reset();

  // A shared launch configuration that is missing or lacks its keys stops construction.
  board_.write(kConfig + "manager/launch_config_manager.yaml", "node:\n  name_space: a\n");
  EXPECT_THROW(make("nuv_son", "sonar"), YAML::Exception);
  framework_test::fs::remove(board_.path(kConfig + "manager/launch_config_manager.yaml"));
  EXPECT_THROW(make("nuv_son", "sonar"), YAML::Exception);
}

TEST_F(NodeBase, InterfaceTypeFromIfconfig) {
  identity("sonar");
  struct Case {
    const char *ifconfig, *expected;
  } cases[] = {
      {"eth0: flags=4163<UP>  mtu 1500\n", "k4-max"},
      {"usb0: flags=4163<UP>  mtu 1500\n        ether bridge-of-eth0\n", "k4-max"},
      {"usb0: flags=4163<UP>  mtu 1500\n", "m7-max"},
      {"ETH0: flags\n", "m7-max"},
  };
  for (const auto& c : cases) {
    board_.write("/stub/ifconfig.out", c.ifconfig);
    auto n = make("nuv_son", "sonar");
    EXPECT_EQ(KorvaROS2Node::interface_type, c.expected) << c.ifconfig;
  }
}

TEST(NodeHelpers, ExecBothForms) {
  // Longer than one 127-character read, and no output at all.
  const std::string long_line(300, 'a');
  EXPECT_EQ(KorvaROS2Node::exec(("printf '" + long_line + "\\nend\\n'").c_str()), long_line + "\nend\n");
  EXPECT_EQ(KorvaROS2Node::exec("true"), "");
  EXPECT_EQ(KorvaROS2Node::exec("no-such-tool-korva 2>/dev/null"), "");

  // The argument-list form runs no shell: shell syntax in a value stays text.
  BoardRoot board;
  const std::string marker = board.path("/pwned");
  const std::string hostile = "x'; touch " + marker + "; echo '$(touch " + marker + ")";
  EXPECT_EQ(KorvaROS2Node::exec("printf", {"%s|%s", hostile, long_line}), hostile + "|" + long_line);
  EXPECT_FALSE(framework_test::fs::exists(marker));
  EXPECT_EQ(KorvaROS2Node::exec("/bin/echo", {}), "\n");
  EXPECT_EQ(KorvaROS2Node::exec("no-such-tool-korva", {"a"}), "");
}

// A command started while the node's DDS sockets are open sees only its standard streams (a
// child holding the sockets keeps the ports bound and counts as their owner).
TEST_F(NodeBase, ExecChildrenGetOnlyTheStandardStreams) {
  identity("sonar");
  auto n = make("nuv_son", "sonar");
  ASSERT_TRUE(n->node);  // its participant's sockets are open
  const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);  // no close-on-exec, like the DDS sockets
  ASSERT_GE(plain, 0);
  const std::string list = "for f in /proc/$$/fd/*; do readlink $f; done";
  const std::string outputs[] = {KorvaROS2Node::exec(list.c_str()), KorvaROS2Node::exec("/bin/sh", {"-c", list})};
  ::close(plain);
  for (const auto& out : outputs) {
    EXPECT_NE(out, "");
    EXPECT_EQ(out.find("socket:"), std::string::npos) << out;
  }
}

TEST(NodeHelpers, TrimAndQos) {
  struct Case {
    const char *in, *trim, *ltrim, *rtrim;
  } cases[] = {
      {" \t\r\n\f\v", "", "", ""},
      {"  a b \n", "a b", "a b \n", "  a b"},
      {"x", "x", "x", "x"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KorvaROS2Node::trim(c.in), c.trim);
    EXPECT_EQ(KorvaROS2Node::ltrim(c.in), c.ltrim);
    EXPECT_EQ(KorvaROS2Node::rtrim(c.in), c.rtrim);
  }

  EXPECT_EQ(KorvaROS2Node::publisher_qos, "besteffort");
  auto profile = [] { return KorvaROS2Node::qos_profile_.get_rmw_qos_profile(); };
  EXPECT_EQ(profile().reliability, rmw_qos_profile_system_default.reliability);
  KorvaROS2Node::toggleQOS("reliable");
  EXPECT_EQ(profile().reliability, RMW_QOS_POLICY_RELIABILITY_RELIABLE);
  EXPECT_EQ(profile().history, RMW_QOS_POLICY_HISTORY_KEEP_LAST);
  EXPECT_EQ(profile().depth, 10u);
  KorvaROS2Node::toggleQOS("Besteffort");  // exact comparison: unchanged
  EXPECT_EQ(profile().depth, 10u);
  KorvaROS2Node::toggleQOS("besteffort");
  EXPECT_EQ(profile().reliability, RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT);
  EXPECT_EQ(profile().depth, 2u);
  EXPECT_EQ(profile().durability, rmw_qos_profile_default.durability);
}

namespace {
// A device program's view of the base: the helpers its constructor, loops and destructor use.
class Device : public KorvaROS2Node {
 public:
  using KorvaROS2Node::KorvaROS2Node;
  using KorvaROS2Node::launchKey;
  using KorvaROS2Node::loadLaunchConfig;
  using KorvaROS2Node::pause;
  using KorvaROS2Node::printConfig;
  using KorvaROS2Node::reloadFrequency;
  using KorvaROS2Node::requestStop;
};
}  // namespace

TEST_F(NodeBase, DeviceConfigurationFrequencyAndStop) {
  identity("sonar");
  board_.write(kConfig + "sonar/launch_config_sonar.yaml", "node:\n  mode: 2\n  uart_path: /dev/ttyX\n");
  spdlog::drop("korva_logger");
  Device d(kConfig, "nuv_snr", "sonar");

  // The program's own file; a key that is missing or of the wrong kind is named in the error.
  d.loadLaunchConfig(kConfig, "launch_config_sonar.yaml");
  EXPECT_EQ(d.launch_config_path, kConfig + "sonar/launch_config_sonar.yaml");
  EXPECT_EQ(d.launchKey<int>("mode"), 2);
  EXPECT_EQ(d.launchKey<std::string>("uart_path"), "/dev/ttyX");
  for (const char* key : {"max_range", "uart_path"}) {
    try {
      d.launchKey<int>(key);
      ADD_FAILURE() << key;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(d.launch_config_path + ": node." + key + ": ", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(d.loadLaunchConfig(kConfig, "launch_config_none.yaml"), YAML::Exception);

  d.mode = 2;
  testing::internal::CaptureStdout();
  d.printConfig([](std::ostream& out) { out << "c_uart_path: /dev/ttyX\n"; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 2\n"
            "c_uart_path: /dev/ttyX\n==============================\n");

  // "frequency" is taken from 1 up; below that the working value stays (loops divide by it).
  std::atomic<int> frequency{10};
  d.reloadFrequency(frequency);  // not declared: unchanged
  EXPECT_EQ(frequency, 10);
  d.node->declare_parameter("frequency", 10);
  for (const auto& [set, kept] : {std::pair{5, 5}, {0, 5}, {-3, 5}, {1, 1}, {20, 20}}) {
    d.node->set_parameter(rclcpp::Parameter("frequency", set));
    d.reloadFrequency(frequency);
    EXPECT_EQ(frequency, kept) << set;
  }

  // A stop wakes a pause at once, and later pauses return at once.
  EXPECT_TRUE(d.pause(1));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    d.requestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.pause(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  stopper.join();
  EXPECT_TRUE(d.stop_threads);
  EXPECT_FALSE(d.pause(std::chrono::seconds(10)));
}
