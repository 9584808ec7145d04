// The real manager on a board root with the recording stubs, where the files it reads and
// writes are damaged: folders, FIFOs, failing disks (the board simulator's `fail`) and huge
// files in their place, full folders, files edited by hand, choices no save takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <WsTestClient.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/full_folder.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korva::sim::FullFolder;
using korva::sim::Program;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kLaunch = "/opt/korva/config/current/manager/launch_config_manager.yaml";
const std::string kJournal = "/opt/korva/config/current/manager/save_pending.yaml";
const std::string kUsb0 = "/etc/network/interfaces.d/usb0";
const std::string kScript = "/sbin/stm32_usbotg_eth_config.sh";
const std::string kNetwork = "/lib/systemd/network/53-usb-otg.network";
const std::string kFastDds = "/opt/korva/config/current/dds/fastdds.xml";
const std::string kEnvHumble = "/opt/korva/script/env_humble.sh";
const std::string kNtpConf = "/etc/ntp.conf";
const std::string kMotd = "/etc/motd";
const std::string kIdentity = "/opt/korva/config/permanent/hardware.vmx";
const char* const kReady = "NUV Manager Ready. NUV Version: 3.4.0";

// A servo board on 192.168.7.2/24 with every file a save touches.
void layBoard(const korva::sim::BoardRoot& board) {
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.symlink("/proc", "/proc");
  board.write(kIdentity, "KRV42\nservo\n");
  board.mkdir("/opt/korva/log");
  board.write("/sim/board.yaml", "devices: []\n");
  board.write("/stub/ifconfig.out",
              "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
              "        inet 192.168.7.2  netmask 255.255.255.0  broadcast 192.168.7.255\n");
  board.write("/stub/ip.out", "default via 192.168.7.200 dev br0\n");
  board.write(kUsb0, "iface usb0 inet static\n  address 192.168.7.2\n  netmask 255.255.255.0\n");
  board.write(kScript, "#!/bin/sh\nifconfig usb0 192.168.7.2 netmask 255.255.255.0 up\n");
  board.write(kNetwork, "[Network]\nAddress=192.168.7.2/24\n[Route]\nDestination=0.0.0.0/0\n");
  board.write(kFastDds, "<locator><address>192.168.7.2</address></locator>\n");
  board.write(kEnvHumble, "export ROS_DOMAIN_ID=\"0\"\nexport RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n");
  board.write(kNtpConf, "server 192.168.7.200 iburst\n");
  board.write(kMotd, "firmware ###\n");
}

class ManagerBoardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(korva::sim::busyPort(5400), "");
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path_).c_str(), 1);
    setenv("KORVA_STUB_LOG", "/dev/null", 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KORVA_STUB_DIR");
    unsetenv("KORVA_STUB_LOG");
  }
  // The manager on board, on the board simulator.
  std::unique_ptr<Program> start(const korva::sim::BoardRoot& board) {
    setenv("KORVA_STUB_DIR", board.path("/stub").c_str(), 1);
    setenv("KORVA_STUB_LOG", board.path("/calls.log").c_str(), 1);
    return std::make_unique<Program>(korva::sim::boardCommand({KORVA_MANAGER_PROGRAM}));
  }
  std::string old_path_;
};

std::optional<DeviceManagerStatus> ask(webhub::testing::WsTestClient& client, const DeviceManagerCommand& command) {
  client.send(command.SerializeAsString());
  auto frame = client.next(15s);
  DeviceManagerStatus status;
  if (!frame || frame->text || !status.ParseFromString(frame->data)) return std::nullopt;
  return status;
}

DeviceManagerCommand save(const std::string& ip = "10.0.0.1", const std::string& mask = "255.255.255.0",
                          const std::string& gateway = "10.0.0.254") {
  DeviceManagerCommand c;
  c.set_command("SAVECONFIG");
  auto* s = c.mutable_new_status();
  s->set_network_ip(ip);
  s->set_network_ip_mask(mask);
  s->set_network_ip_gateway(gateway);
  s->set_network_ip_ntp_server("10.0.0.254");
  s->set_ros_name_space("robot_s");
  s->set_ros_frame_id("base_link");
  s->set_ros2_domain_id("5");
  s->set_dds_mode("rmw_fastrtps_cpp");
  return c;
}

const std::vector<std::string> kBoardFiles = {kLaunch, kUsb0, kScript, kNetwork, kFastDds, kEnvHumble, kNtpConf};

std::map<std::string, std::string> contents(const korva::sim::BoardRoot& board,
                                            const std::vector<std::string>& files) {
  std::map<std::string, std::string> held;
  for (const auto& f : files) held[f] = fs::is_regular_file(board.path(f)) ? board.read(f) : "(not a file)";
  return held;
}

}  // namespace

// A file the manager reads at start or in a save that is a folder, a FIFO, failing or huge is
// refused with one line naming it; the manager starts, and a save that needs the file fails
// and changes nothing.
TEST_F(ManagerBoardFiles, UnreadableFileIsRefusedNamingItAndTheManagerStarts) {
  const struct {
    std::string file;
    bool saved;     // a file a save touches
    bool at_start;  // read at every start
  } files[] = {
      {kNtpConf, true, true}, {kFastDds, true, true}, {kMotd, false, true},
      {kNtpConf + ".bak", true, false}, {kUsb0, true, false}, {kEnvHumble, true, false},
  };
  enum Damage { Folder, Fifo, ReadError, Huge };
  const std::map<Damage, std::string> why = {{Folder, "is a folder, not a file"},
                                             {Fifo, "is not a regular file"},
                                             {ReadError, "cannot be read: Input/output error"},
                                             {Huge, "is larger than any valid file"}};
  for (const auto& f : files) {
    for (const auto& [damage, reason] : why) {
      SCOPED_TRACE(f.file + " " + reason);
      korva::sim::BoardRoot board;
      layBoard(board);
      if (damage == Folder || damage == Fifo) board.remove(f.file);
      if (damage == Folder) board.mkdir(f.file + "/inside");
      if (damage == Fifo) board.mkfifo(f.file);
      if (damage == ReadError && !board.exists(f.file)) board.write(f.file, "stale\n");
      if (damage == ReadError) board.write("/sim/faults", f.file + " fail\n");
      if (damage == Huge) board.write(f.file, std::string(5 << 20, '#'));
      const auto before = contents(board, kBoardFiles);
      const auto damaged = contents(board, {f.file});
      auto manager = start(board);
      ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
      const std::string started = manager->output();
      size_t told = 0;
      for (auto at = started.find("Unable to read file " + f.file + ": " + reason); at != std::string::npos;
           at = started.find("Unable to read file " + f.file + ": ", at + 1)) {
        ++told;
      }
      EXPECT_EQ(told, f.at_start ? 1u : 0u) << started;
      webhub::testing::WsTestClient client;
      ASSERT_TRUE(client.connect(5400));
      auto reply = ask(client, save());
      ASSERT_TRUE(reply) << manager->output();
      if (f.saved) {
        EXPECT_EQ(reply->command_reply(), "SAVECONFIGFAILED");
        EXPECT_TRUE(manager->waitFor("Save refused: unable to read file " + f.file + ": " + reason, 1s))
            << manager->output();
        board.write("/sim/faults", "");
        EXPECT_EQ(contents(board, kBoardFiles), before);
        EXPECT_FALSE(board.exists(kJournal));
      } else {
        EXPECT_EQ(reply->command_reply(), "SAVECONFIGDONE");
      }
      board.write("/sim/faults", "");
      EXPECT_EQ(contents(board, {f.file}), damaged);
      manager->signal(SIGINT);
      EXPECT_EQ(manager->wait(10s), 0);
    }
  }
}

// A save that cannot write the NTP daemon's candidate file (room for the backup, none for the
// candidate) has not written the server: FAILED, and every file as it was.
TEST_F(ManagerBoardFiles, SaveThatCannotWriteTheNtpCandidateIsUndone) {
  korva::sim::BoardRoot board;
  layBoard(board);
  // Two pages each for the backup and the candidate.
  board.write(kNtpConf, "#" + std::string(5000, 'c') + "\nserver 192.168.7.200 iburst\n");
  const auto before = contents(board, kBoardFiles);
  FullFolder full(board.path("/etc"), "64k");
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  full.leavePages(3);
  auto manager = start(board);
  ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  EXPECT_EQ(ask(client, save())->command_reply(), "SAVECONFIGFAILED") << manager->output();
  EXPECT_TRUE(manager->waitFor("Could not write /etc/ntp.conf.tmp", 1s)) << manager->output();
  EXPECT_EQ(contents(board, kBoardFiles), before);
  for (const auto& gone : {kJournal, kNtpConf + ".bak", kNtpConf + ".tmp"}) EXPECT_FALSE(board.exists(gone)) << gone;
}

// The network files edited by hand to a mask the manager does not know: a save cannot change
// their mask, so it is not done, and nothing of it stays.
TEST_F(ManagerBoardFiles, SaveThatFindsAnUnknownMaskInTheFilesFails) {
  korva::sim::BoardRoot board;
  layBoard(board);
  board.write(kUsb0, "iface usb0 inet static\n  address 192.168.7.2\n  netmask 255.255.0.0\n");
  board.write(kScript, "#!/bin/sh\nifconfig usb0 192.168.7.2 netmask 255.255.0.0 up\n");
  board.write(kNetwork, "[Network]\nAddress=192.168.7.2/16\n");
  const auto before = contents(board, kBoardFiles);
  auto manager = start(board);
  ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  EXPECT_EQ(ask(client, save("10.0.0.1", "255.255.255.128", "10.0.0.126"))->command_reply(), "SAVECONFIGFAILED");
  EXPECT_TRUE(manager->waitFor("Could not change " + kUsb0 + ": its netmask holds none of the masks it should", 1s))
      << manager->output();
  EXPECT_EQ(contents(board, kBoardFiles), before);
  EXPECT_FALSE(board.exists(kJournal));
}

// An identity the next start could not read back (it reads at most 4096 bytes) is refused
// with nothing written; the largest one it reads is written and read back.
TEST_F(ManagerBoardFiles, WizardWritesOnlyAnIdentityTheNextStartReads) {
  korva::sim::BoardRoot board;
  layBoard(board);
  auto manager = start(board);
  ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  auto wizard = [](const std::string& serial) {
    DeviceManagerCommand c;
    c.set_command("WIZARD");
    c.mutable_new_status()->set_device_serial_number(serial);
    c.mutable_new_status()->set_device_type("imu");
    return c;
  };
  ASSERT_EQ(ask(client, wizard(std::string(5000, 'S')))->command_reply(), "WIZARDFAILED");
  EXPECT_TRUE(manager->waitFor("Wizard refused: the identity would take 5005 bytes", 1s)) << manager->output();
  EXPECT_EQ(board.read(kIdentity), "KRV42\nservo\n");
  EXPECT_FALSE(board.exists("/opt/korva/config/permanent/hardware.txt"));
  EXPECT_EQ(board.read("/calls.log").find("fdisk"), std::string::npos);
  const std::string largest(4096 - 5, 'S');  // with "\nimu\n"
  ASSERT_EQ(ask(client, wizard(largest))->command_reply(), "WIZARDDONE");
  EXPECT_EQ(board.read(kIdentity), largest + "\nimu\n");
  manager->signal(SIGINT);
  ASSERT_EQ(manager->wait(10s), 0);
  manager = start(board);
  ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
  webhub::testing::WsTestClient again;
  ASSERT_TRUE(again.connect(5400));
  DeviceManagerCommand status;
  status.set_command("STATUS");
  EXPECT_EQ(ask(again, status)->device_type(), "imu");
}

// A distribution or time source stored by hand (or by an earlier version) that no save takes is
// read as the factory choice: a save's domain and middleware reach the script the units read.
TEST_F(ManagerBoardFiles, StoredChoiceNoSaveTakesIsReadAsTheFactoryOne) {
  korva::sim::BoardRoot board;
  layBoard(board);
  const std::string launch = board.read(kLaunch);
  std::string edited = launch;
  edited.replace(edited.find("ros2_distro: humble"), 19, "ros2_distro: Foo");
  edited.replace(edited.find("time_sync_mode: NTP"), 19, "time_sync_mode: ntp?");
  board.write(kLaunch, edited);
  auto manager = start(board);
  ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
  EXPECT_TRUE(manager->waitFor("node.ros2_distro 'Foo' is not one the board can use, taken as humble", 1s));
  EXPECT_TRUE(manager->waitFor("node.time_sync_mode 'ntp?' is not one the board can use, taken as NTP", 1s));
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  DeviceManagerCommand c = save();
  c.mutable_new_status()->set_dds_mode("rmw_cyclonedds_cpp");
  ASSERT_EQ(ask(client, c)->command_reply(), "SAVECONFIGDONE") << manager->output();
  EXPECT_EQ(board.read(kEnvHumble), "export ROS_DOMAIN_ID=\"5\"\nexport RMW_IMPLEMENTATION=\"rmw_cyclonedds_cpp\"\n");
  const YAML::Node node = YAML::LoadFile(board.path(kLaunch))["node"];
  EXPECT_EQ(node["ros2_distro"].as<std::string>(), "humble");
  EXPECT_EQ(node["time_sync_mode"].as<std::string>(), "NTP");
}

// A parameter reset whose units cannot be restarted answers FAILED: the device folder is put
// back as it was, not left on the factory values the programs never took.
TEST_F(ManagerBoardFiles, ParamResetWhoseUnitsFailPutsTheFolderBack) {
  korva::sim::BoardRoot board;
  layBoard(board);
  const std::string params = "/opt/korva/config/current/servo/launch_param_servo.yaml";
  board.write(params, "user: 1\n");
  board.write("/opt/korva/config/default/servo/launch_param_servo.yaml", "factory: 1\n");
  auto manager = start(board);
  ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  board.write("/stub/systemctl.rc", "5");
  DeviceManagerCommand reset;
  reset.set_command("NUVPARAM");
  EXPECT_EQ(ask(client, reset)->command_reply(), "NUVPARAMFAILED");
  EXPECT_TRUE(manager->waitFor("the former folder is put back", 1s)) << manager->output();
  EXPECT_EQ(board.read(params), "user: 1\n");
  for (const auto& e : fs::directory_iterator(board.path("/opt/korva/config/current"))) {
    EXPECT_EQ(e.path().filename().string().find(".korva-"), std::string::npos) << e.path();
  }
  board.remove("/stub/systemctl.rc");
  EXPECT_EQ(ask(client, reset)->command_reply(), "NUVPARAMDONE");
  EXPECT_EQ(board.read(params), "factory: 1\n");
}

// An environment script edited so that it no longer sets the domain or the middleware: the
// units would not take the save's values, so the save is not done.
TEST_F(ManagerBoardFiles, SaveThatFindsNoSettingInTheEnvironmentScriptFails) {
  for (const char* kept : {"export RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n", "export ROS_DOMAIN_ID=\"0\"\n"}) {
    SCOPED_TRACE(kept);
    korva::sim::BoardRoot board;
    layBoard(board);
    board.write(kEnvHumble, kept);
    const auto before = contents(board, kBoardFiles);
    auto manager = start(board);
    ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5400));
    DeviceManagerCommand c = save();
    c.mutable_new_status()->set_dds_mode("rmw_cyclonedds_cpp");
    EXPECT_EQ(ask(client, c)->command_reply(), "SAVECONFIGFAILED");
    EXPECT_TRUE(manager->waitFor("Could not change " + kEnvHumble + ": it sets no", 1s)) << manager->output();
    EXPECT_EQ(contents(board, kBoardFiles), before);
    manager->signal(SIGINT);
    EXPECT_EQ(manager->wait(10s), 0);
  }
}

// A save cut short is replayed at the next start as a live save goes: a replay that cannot
// write the NTP candidate puts every file back, rather than finishing without the server.
TEST_F(ManagerBoardFiles, ReplayThatCannotWriteTheNtpCandidateIsUndone) {
  korva::sim::BoardRoot board;
  layBoard(board);
  board.write(kNtpConf, "#" + std::string(5000, 'c') + "\nserver 192.168.7.200 iburst\n");
  const auto before = contents(board, kBoardFiles);
  std::string journal =
      "save:\n  network_ip: 10.0.0.1\n  network_ip_mask: 255.255.255.0\n  network_ip_gateway: 10.0.0.254\n"
      "  network_ip_ntp_server: 10.0.0.254\n  ros_frame_id: base_link\n  ros_name_space: robot_s\n"
      "  ros2_domain_id: \"5\"\n  dds_mode: rmw_fastrtps_cpp\n  ros2_distro: humble\n  time_sync_mode: NTP\n"
      "distro_in_effect: humble\nip_in_files: [192.168.7.2]\nmask_in_files: [255.255.255.0]\nbefore:\n";
  for (const auto& [file, held] : before) {
    journal += "  " + file + ": " +
               YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(held.data()), held.size()) + "\n";
  }
  journal += "  /opt/korva/script/env_jazzy.sh: ~\n  /etc/ntp.conf.bak: ~\n  /etc/ntp.conf.tmp: ~\n";
  board.write(kJournal, journal);
  FullFolder full(board.path("/etc"), "64k");
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  full.leavePages(3);  // the backup's two pages, not the candidate's
  auto manager = start(board);
  ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
  EXPECT_NE(manager->output().find("The save cut short cannot be finished whole"), std::string::npos)
      << manager->output();
  EXPECT_EQ(contents(board, kBoardFiles), before);
  for (const auto& gone : {kJournal, kNtpConf + ".bak", kNtpConf + ".tmp",
                           std::string("/opt/korva/config/current/manager/save_undo.yaml")}) {
    EXPECT_FALSE(board.exists(gone)) << gone;
  }
}

// A parameter reset puts its new folder in place only once every file in it is on the disk,
// the calibration carried over from the former folder too: a power cut after the exchange
// must not leave it empty.
TEST_F(ManagerBoardFiles, ParamResetSyncsTheNewFolderBeforeItTakesThePlace) {
  korva::sim::BoardRoot board;
  layBoard(board);
  const std::string current = "/opt/korva/config/current/servo";
  board.write(current + "/ost.yaml", "camera_matrix: [1, 0, 0]\n");
  board.write("/opt/korva/config/default/servo/launch_param_servo.yaml", "factory: 1\n");
  const std::string log = board.path("/sync.log");
  auto command = korva::sim::boardCommand({KORVA_MANAGER_PROGRAM});
  command[1] += std::string(":") + KORVA_SYNC_LOG_PRELOAD;
  command.insert(command.end() - 1, "KORVA_SYNC_LOG=" + log);
  setenv("KORVA_STUB_DIR", board.path("/stub").c_str(), 1);
  Program manager(command);
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  DeviceManagerCommand reset;
  reset.set_command("NUVPARAM");
  ASSERT_EQ(ask(client, reset)->command_reply(), "NUVPARAMDONE") << manager.output();
  EXPECT_EQ(board.read(current + "/ost.yaml"), "camera_matrix: [1, 0, 0]\n");
  const std::string lines = board.read("/sync.log");
  const std::string tail = " " + board.path(current) + "\n";
  const auto exchange = lines.find(tail);
  ASSERT_NE(exchange, std::string::npos) << lines;
  const auto begin = lines.rfind("exchange ", exchange);
  ASSERT_NE(begin, std::string::npos) << lines;
  const std::string staging = lines.substr(begin + 9, exchange - begin - 9);
  const std::string synced = lines.substr(0, begin);
  for (const std::string& file : {staging + "/ost.yaml", staging + "/launch_param_servo.yaml", staging}) {
    EXPECT_NE(synced.find("fsync " + file + "\n"), std::string::npos) << file << "\n" << lines;
  }
}
