// The real program on a board root laid out from the factory tree: IIO input files, PWM period
// files and duty files as FIFOs so every write is seen; "/adc" and "/pwmN" over DDS from this
// process, a browser client, and the outputs at the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/pwm_fifos.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>
#include <yaml-cpp/yaml.h>

using namespace std::chrono_literals;
using korva::sim::Program;
using korva::sim::PwmFifos;
using std_msgs::msg::Float32;
using std_msgs::msg::Float32MultiArray;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const char* const kIio = "/sys/bus/iio/devices/iio:device0/";
const char* const kParamFile = "/opt/korva/config/current/jfz/launch_param_jfz.yaml";
// (chip, channel) of /pwm0 to /pwm7.
const std::pair<int, int> kOutputs[] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {4, 0}, {4, 1}, {4, 2}, {4, 3}};
const int kNoPeriod = 5;  // /pwm5 has no period file

// The board: seven of the eight inputs (in_voltage9_raw missing), every output but /pwm5 with a
// 20 ms period, all duty files FIFOs; "frequency" 100 so the test is not flooded.
struct JfzBoard {
  korva::sim::BoardRoot root;
  PwmFifos fifos{root};

  JfzBoard() {
    fs::copy(KORVA_CONFIG_TREE, root.dir(), fs::copy_options::recursive);
    root.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\njfz\n");
    root.symlink("/proc", "/proc");
    root.mkdir("/opt/korva/log");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);  // recording stubs
    YAML::Node params = YAML::Load(root.read(kParamFile));
    params["p1"]["value"] = 100;
    root.write(kParamFile, YAML::Dump(params));
    const std::pair<const char*, const char*> inputs[] = {{"in_voltage1_raw", "0"},     {"in_voltage2_raw", "65535"},
                                                          {"in_voltage4_raw", "32768"}, {"in_voltage5_raw", "13107\n"},
                                                          {"in_voltage6_raw", "6553"},  {"in_voltage7_raw", "52428"},
                                                          {"in_voltage14_raw", "19660"}};
    for (const auto& [file, value] : inputs) root.write(std::string(kIio) + file, value);
    for (int i = 0; i < 8; ++i) {
      const auto [chip, channel] = kOutputs[i];
      fifos.Add(chip, channel);
      const std::string duty = PwmFifos::Path(chip, channel);
      if (i != kNoPeriod) root.write(duty.substr(0, duty.rfind('/')) + "/period", "20000000\n");
    }
  }
};

const float kExpected[] = {0.0f, 1.0f, 0.500008f, 0.2f, 0.099992f, 0.8f, 0.0f, 0.3f};

// The "/adc" messages, received in this process.
struct AdcListener {
  korva::sim::ListenerNode node{"jfz_e2e_listener"};
  korva::sim::TopicListener<Float32MultiArray> messages{node, "/korva/jfz/id001/adc", rclcpp::QoS(10)};

  // Waits until the newest message has all eight entries and satisfies check.
  template <class Check>
  bool waitFor(Check check, std::chrono::milliseconds timeout) {
    return messages.waitFor([&](const Float32MultiArray& m) { return m.data.size() == 8 && check(m.data); }, timeout);
  }
  std::vector<float> last() { return messages.last().value().data; }
};

// Publishes one value on /pwmN once the program's subscription has matched.
void publish(rclcpp::Node& node, int channel, float value) {
  Float32 msg;
  msg.data = value;
  ASSERT_TRUE(korva::sim::publishOnce(node, "/korva/jfz/id001/pwm" + std::to_string(channel), msg));
}

bool startedAndReady(Program& program) {
  return program.waitFor("NUV JFZ ADC and PWM Ready. NUV Version: 3.4.0", 10s);
}

}  // namespace

TEST(JfzEndToEnd, InputsOutputsBrowserAndStop) {
  ASSERT_EQ(korva::sim::busyPort(5580), "");
  JfzBoard board;
  AdcListener adc;

  Program program({KORVA_JFZ_PROGRAM});
  ASSERT_TRUE(startedAndReady(program)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Node name: nuv_jfz"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 0\n"
                     "p_frequency: 100\n==============================\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Failed to open file"), std::string::npos);  // in_voltage9_raw
  EXPECT_NE(out.find("Failed to open period file"), std::string::npos);
  EXPECT_NE(out.find("subscription done"), std::string::npos);
  EXPECT_NE(out.find("Korva Web Socket Tarnex GUI Ready: 5580"), std::string::npos);

  // "/adc": the fixture in table order, the missing input as 0.
  ASSERT_TRUE(adc.waitFor([](const std::vector<float>&) { return true; }, 6s)) << program.output();
  {
    const std::vector<float> last = adc.last();
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(last[i], kExpected[i], 1e-5f) << "entry " << i;
  }
  // A read that fails costs only the cycles it fails in.
  board.root.write(std::string(kIio) + "in_voltage2_raw", "x");
  EXPECT_TRUE(adc.waitFor([](const std::vector<float>& d) { return d[1] == 0.0f; }, 2s));
  board.root.write(std::string(kIio) + "in_voltage2_raw", "32768");
  EXPECT_TRUE(adc.waitFor([](const std::vector<float>& d) { return std::abs(d[1] - 0.500008f) < 1e-5f; }, 2s));
  EXPECT_TRUE(program.waitFor("Failed to read /sys/bus/iio/devices/iio:device0/in_voltage2_raw", 1s));

  // Outputs: a fraction of the period; out of range, or without a period, nothing is written.
  auto writer = std::make_shared<rclcpp::Node>("jfz_e2e_writer");
  publish(*writer, 3, 0.5f);
  EXPECT_EQ(board.fifos.TakeAtLeast(0, 3, 8, 5s), "10000000");
  publish(*writer, 4, 1.0f);
  EXPECT_EQ(board.fifos.TakeAtLeast(4, 0, 8, 5s), "20000000");
  publish(*writer, 2, 1.2f);
  EXPECT_TRUE(program.waitFor("Invalid value received on topic /korva/jfz/id001/pwm2", 5s)) << program.output();
  EXPECT_EQ(board.fifos.Take(0, 2), "");
  publish(*writer, kNoPeriod, 0.5f);
  EXPECT_EQ(board.fifos.Take(4, 1), "");

  // A browser is accepted and sent nothing, whatever it sends.
  {
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5580));
    client.send("\x0a\x03set");
    EXPECT_FALSE(client.next(2500ms));
    EXPECT_TRUE(program.waitFor("Connected to web bridge Tarnex, client count: 1", 1s));
  }
  EXPECT_TRUE(program.waitFor("Disconnected from web bridge Tarnex, client count: 0", 3s));
  for (const auto& [chip, channel] : kOutputs) board.fifos.Take(chip, channel);

  // SIGTERM: every driven output at 0, /pwm5 untouched.
  program.signal(SIGTERM);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << program.output();
  for (int i = 0; i < 8; ++i) {
    const auto [chip, channel] = kOutputs[i];
    EXPECT_EQ(board.fifos.Take(chip, channel), i == kNoPeriod ? "" : "0") << "/pwm" << i;
  }
}

// Runs the program on a fresh board until sig ends it; every output with a period must then be
// at 0. The wait status, or -1 while it still runs.
int endedBy(int sig) {
  JfzBoard board;
  Program program({KORVA_JFZ_PROGRAM});
  EXPECT_TRUE(startedAndReady(program)) << program.output();
  program.signal(sig);
  const int status = program.wait(5s);
  for (int i = 0; i < 8; ++i) {
    const auto [chip, channel] = kOutputs[i];
    EXPECT_EQ(board.fifos.Take(chip, channel), i == kNoPeriod ? "" : "0") << "/pwm" << i;
  }
  return status;
}

// A fatal signal still leaves the outputs at 0 before the program dies of it.
TEST(JfzEndToEnd, FatalSignalStopsTheOutputs) {
  ASSERT_EQ(korva::sim::busyPort(5580), "");
  const int status = endedBy(SIGABRT);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

// A hang-up (a dropped SSH session), a quit or a broken pipe ends the program as SIGTERM does:
// every output at 0, then a normal exit.
TEST(JfzEndToEnd, HangUpQuitAndBrokenPipeEndLikeSigterm) {
  ASSERT_EQ(korva::sim::busyPort(5580), "");
  for (int sig : {SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    const int status = endedBy(sig);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}
