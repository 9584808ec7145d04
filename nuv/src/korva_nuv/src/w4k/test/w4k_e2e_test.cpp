// The real program on a board root laid out from the factory tree: its configuration, its topic
// as another process lists it, the silent browser port, and a broken launch configuration.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <WsTestClient.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <yaml-cpp/yaml.h>

using namespace std::chrono_literals;
using korva::sim::exitCode;
using korva::sim::Program;
namespace fs = std::filesystem;

namespace {

const char* const kLaunchConfig = "/opt/korva/config/current/w4k/launch_config_w4k.yaml";

// The factory tree is copied first and the board's own files are added on top. Programs started
// later inherit the changed PATH, which finds the stubs before the real tools.
void layOut(korva::sim::BoardRoot& board) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nw4k\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  // System tools the framework runs are the recording stubs.
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
}

// The file is parsed, changed through the node handle and written back whole, so keys the edit
// leaves alone keep their values.
void editLaunchConfig(korva::sim::BoardRoot& board, const std::function<void(YAML::Node&)>& edit) {
  YAML::Node config = YAML::Load(board.read(kLaunchConfig));
  edit(config);
  board.write(kLaunchConfig, YAML::Dump(config));
}

}  // namespace

TEST(W4KEndToEnd, ConfigurationTopicAndSilentBrowser) {
  // The port is fixed, so another listener on 5570 could answer in the program's place; the test
  // stops before starting anything.
  ASSERT_EQ(korva::sim::busyPort(5570), "");
  korva::sim::BoardRoot board;
  layOut(board);
  // The modem port as a FIFO: a writer can only open it while someone has it open to read.
  editLaunchConfig(board, [](YAML::Node& c) { c["node"]["uart_path"] = "/dev/ttyMODEM3"; });
  board.mkfifo("/dev/ttyMODEM3");

  Program program({KORVA_W4K_PROGRAM});
  // The node logs this line at the end of its constructor, after printing its configuration and
  // starting the bridge, so the output taken next should hold both.
  ASSERT_TRUE(program.waitFor("NUV W4K Ready. NUV Version: 3.4.0", 10s)) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("Node name: nuv_w4k"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 0\n"
                     "c_uart_path: /dev/ttyMODEM3\np_frequency: 1\n==============================\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Korva Web Socket W4K GUI Ready: 5570"), std::string::npos);

  Program list({KORVA_ROS2_TOOL, "topic", "list"});
  ASSERT_EQ(exitCode(list.wait(20s)), 0) << list.output();
  // The name is built as korva/, device type w4k, name space id001, then /w4k; the tool lists it
  // with a leading slash.
  EXPECT_NE(list.output().find("/korva/w4k/id001/w4k\n"), std::string::npos) << list.output();

  {
    // The client lives only in this block. Its destruction closes the connection, which the
    // disconnect line below depends on.
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5570));
    // The frame is a well-formed command: key 0x0a for field 1, length 4, then the text. Silence
    // therefore cannot be put down to a frame that fails to decode.
    client.send("\x0a\x04ping");
    EXPECT_FALSE(client.next(2000ms));
    EXPECT_TRUE(program.waitFor("Connected to web bridge W4K, client count: 1", 1s));
  }
  EXPECT_TRUE(program.waitFor("Disconnected from web bridge W4K, client count: 0", 3s));

  // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO when it has no reader;
  // without the flag the test would hang here.
  const int fd = ::open(board.path("/dev/ttyMODEM3").c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(fd, -1) << "someone holds the modem port open";
  EXPECT_EQ(errno, ENXIO);
  if (fd >= 0) ::close(fd);

  program.signal(SIGTERM);
  const int status = program.wait(5s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(exitCode(status), 0) << program.output();
}

// Without the key the node's constructor throws, main catches it and returns the failure status,
// and the output must name the full key path.
TEST(W4KEndToEnd, LaunchConfigurationWithoutUartPathFails) {
  korva::sim::BoardRoot board;
  layOut(board);
  editLaunchConfig(board, [](YAML::Node& c) { c["node"].remove("uart_path"); });
  Program program({KORVA_W4K_PROGRAM});
  const int status = program.wait(10s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(exitCode(status), 1) << program.output();
  EXPECT_NE(program.output().find("node.uart_path"), std::string::npos) << program.output();
}
