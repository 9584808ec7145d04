// The real manager program on a board root laid out from the factory tree, with recording
// stubs for every system tool: its ROS 2 services called by the ros2 tool, the browser
// commands over a WebSocket, the factory-reset start, a parameter change, failing tools, full
// folders, and saves and resets cut short by a kill.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <WsTestClient.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <korva/sim/board_root.hpp>
#include <korva/sim/full_folder.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>
#include <yaml-cpp/yaml.h>

#include "Main.pb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using korva::sim::Program;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const char* const kLaunch = "/opt/korva/config/current/manager/launch_config_manager.yaml";
const char* const kParams = "/opt/korva/config/current/manager/launch_param_manager.yaml";
const char* const kUsb0 = "/etc/network/interfaces.d/usb0";
const char* const kScript = "/sbin/stm32_usbotg_eth_config.sh";
const char* const kNetwork = "/lib/systemd/network/53-usb-otg.network";
const char* const kFastDds = "/opt/korva/config/current/dds/fastdds.xml";
const char* const kEnvJazzy = "/opt/korva/script/env_jazzy.sh";
const char* const kJournal = "/opt/korva/config/current/manager/save_pending.yaml";
const char* const kReady = "NUV Manager Ready. NUV Version: 3.4.0";
const char* const kNode = "/korva_servo_id001_nuv_man";

// When a file was last written, on the clock its time stamps keep.
std::chrono::system_clock::time_point modified(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class ManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(korva::sim::busyPort(5400), "");
    fs::copy(KORVA_CONFIG_TREE, board_.dir(), fs::copy_options::recursive);
    board_.symlink("/proc", "/proc");
    board_.write("/opt/korva/config/permanent/hardware.vmx", "KRV42\nservo\n");
    board_.mkdir("/opt/korva/log");
    board_.write("/stub/ifconfig.out",
                 "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                 "        inet 192.168.7.2  netmask 255.255.255.0  broadcast 192.168.7.255\n");
    board_.write("/stub/ip.out", "default via 192.168.7.200 dev br0\n");
    board_.write(kUsb0, "iface usb0 inet static\n  address 192.168.7.2\n  netmask 255.255.255.0\n");
    board_.write("/etc/ntp.conf", "server 192.168.7.200 iburst\n");
    board_.write("/etc/motd", "firmware ###\n");
    // Keys the manager does not know stay where they are.
    board_.write(kLaunch,
                 "node:\n  mode: 2\n  name_space: default\n  frame_id: base_link\n  extra_key: keep me\n"
                 "  device_ip: 192.168.7.2\n  device_ip_mask: 255.255.255.0\n  device_ip_gateway: \"\"\n"
                 "  ros2_dds_mode: rmw_fastrtps_cpp\n  ros2_domain_id: \"0\"\n  ros2_distro: jazzy\n"
                 "  time_sync_mode: PTP\n  usb_protocol: ecm\nother:\n  a: 1\n");
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path_).c_str(), 1);
    setenv("KORVA_STUB_DIR", board_.path("/stub").c_str(), 1);
    setenv("KORVA_STUB_LOG", board_.path("/calls.log").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KORVA_STUB_DIR");
    unsetenv("KORVA_STUB_LOG");
  }

  std::string calls() { return board_.exists("/calls.log") ? board_.read("/calls.log") : ""; }
  // The other network files and the environment script, all on the address in effect.
  void networkFiles() {
    board_.write(kScript, "#!/bin/sh\nifconfig usb0 192.168.7.2 netmask 255.255.255.0 up\n");
    board_.write(kNetwork, "[Network]\nAddress=192.168.7.2/24\n");
    board_.write(kFastDds, "<locator><address>192.168.7.2</address></locator>\n");
    board_.write(kEnvJazzy, "export ROS_DOMAIN_ID=\"0\"\nexport RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n");
  }
  bool waitCall(const std::string& line, std::chrono::milliseconds timeout) {
    return korva::sim::waitUntil([&] { return calls().find(line + "\n") != std::string::npos; }, timeout);
  }
  std::string tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KORVA_ROS2_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p(argv);
    const int status = p.wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output();
    return p.output();
  }

  korva::sim::BoardRoot board_;
  std::string old_path_;
};

// One command, one reply frame.
std::optional<DeviceManagerStatus> ask(webhub::testing::WsTestClient& client, const DeviceManagerCommand& command,
                                       std::string* raw = nullptr, std::chrono::milliseconds timeout = 15s) {
  std::string bytes;
  command.SerializeToString(&bytes);
  client.send(bytes);
  auto frame = client.next(timeout);
  if (!frame || frame->text) return std::nullopt;
  if (raw != nullptr) *raw = frame->data;
  DeviceManagerStatus status;
  if (!status.ParseFromString(frame->data)) return std::nullopt;
  return status;
}

DeviceManagerCommand word(const std::string& w) {
  DeviceManagerCommand c;
  c.set_command(w);
  return c;
}

DeviceManagerCommand save(const std::string& name_space, const std::string& ip = "10.0.0.1") {
  DeviceManagerCommand c = word("SAVECONFIG");
  auto* s = c.mutable_new_status();
  s->set_network_ip(ip);
  s->set_network_ip_mask("255.255.255.0");
  s->set_network_ip_gateway("10.0.0.254");
  s->set_network_ip_ntp_server("10.0.0.254");
  s->set_ros_name_space(name_space);
  s->set_ros_frame_id("base_link");
  s->set_ros2_domain_id("3");
  s->set_dds_mode("rmw_fastrtps_cpp");
  return c;
}

}  // namespace

TEST_F(ManagerEndToEnd, ServicesFromAnotherProcess) {
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  const std::string out = manager.output();
  EXPECT_NE(out.find("Node name: nuv_man"), std::string::npos);
  EXPECT_NE(out.find("====== Config and Params =====\nc_name_space: id001\nc_frame_id: base_link\nc_mode: 2\n"
                     "p_frequency: 1\np_enable_nuv_imu: 1\np_enable_nuv_camera: 1\np_enable_app: 1\n"
                     "p_enable_usb_watchdog_service: 1\np_usb_protocol: ECM\n==============================\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Korva Web Socket Manager GUI Ready: 5400"), std::string::npos);
  EXPECT_NE(out.find("Normal Operation Mode"), std::string::npos);
  // The start: system program first, then the servo board's units, then network time on.
  EXPECT_NE(calls().find("systemctl restart korva-nuv-system.service\nsystemctl restart korva-nuv-servo.service\n"
                         "systemctl restart korva-config-usb-watchdog.service\nsystemctl stop korva-app-loader.service\n"
                         "timedatectl set-ntp 1\n"),
            std::string::npos)
      << calls();

  EXPECT_NE(tool({"service", "call", "/korva/servo/id001/reboot", "std_srvs/srv/Trigger"})
                .find("success=True, message='Reboot done'"),
            std::string::npos);
  EXPECT_TRUE(waitCall("reboot now", 1s)) << calls();

  EXPECT_NE(tool({"service", "call", "/korva/servo/id001/standby", "std_srvs/srv/SetBool", "{data: true}"})
                .find("success=True, message='standby done'"),
            std::string::npos);
  EXPECT_NE(calls().find("systemctl stop korva-nuv-servo.service\nsystemctl stop korva-app-loader.service\n"),
            std::string::npos);
  tool({"service", "call", "/korva/servo/id001/standby", "std_srvs/srv/SetBool", "{data: false}"});
  EXPECT_NE(calls().find("systemctl start korva-nuv-servo.service\nsystemctl start korva-app-loader.service\n"),
            std::string::npos);

  // A failing systemctl: the restart answers false and names the units.
  board_.write("/stub/systemctl.rc", "5");
  const std::string failed = tool({"service", "call", "/korva/servo/id001/restartNUVServices", "std_srvs/srv/Trigger"});
  EXPECT_NE(failed.find("success=False"), std::string::npos) << failed;
  EXPECT_NE(failed.find("korva-nuv-servo.service"), std::string::npos) << failed;
  EXPECT_NE(failed.find("korva-app-loader.service"), std::string::npos) << failed;
  EXPECT_TRUE(manager.waitFor("systemctl restart korva-nuv-servo.service failed with status 5", 2s));
  board_.remove("/stub/systemctl.rc");
  EXPECT_NE(tool({"service", "call", "/korva/servo/id001/restartNUVServices", "std_srvs/srv/Trigger"})
                .find("success=True, message='Restart done'"),
            std::string::npos);

  // SIGINT: ROS 2 shuts down, the node goes in order.
  manager.signal(SIGINT);
  const int status = manager.wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status << manager.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ManagerEndToEnd, BrowserCommands) {
  // SD-card step "1" keeps the start sequence busy for two seconds.
  board_.write("/opt/korva/config/permanent/disk.vmx", "1\n");
  board_.write("/opt/korva/log/nuv_sys.txt", "a\nb\n");
  board_.write("/opt/korva/log/nuv_sys.1.txt", "");
  board_.write("/opt/korva/log/other.log", "not sent\n");
  // Several MiB: sent whole, in one frame.
  const std::string big_line(1023, 'l');
  std::string big;
  for (int i = 0; i < 6 * 1024; ++i) big += big_line + "\n";
  board_.write("/opt/korva/log/big.txt", big);
  board_.write("/opt/korva/config/default/servo/launch_param_servo.yaml", "factory: 1\n");
  board_.write("/opt/korva/config/current/servo/launch_param_servo.yaml", "user: 1\n");
  board_.write("/opt/korva/config/current/servo/only_user.yaml", "kept\n");

  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor("GUI Ready: 5400", 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  client.maxMessage(64 << 20);
  ASSERT_TRUE(client.connect(5400));
  // During the start sequence the command waits for it.
  auto status = ask(client, word("STATUS"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(manager.waitFor("Normal Operation Mode", 5s)) << manager.output();
  EXPECT_EQ(status->command_reply(), "STATUSDONE");
  EXPECT_EQ(status->network_ip(), "192.168.7.2");
  EXPECT_EQ(status->network_ip_mask(), "255.255.255.0");
  EXPECT_EQ(status->network_ip_gateway(), "192.168.7.200");
  EXPECT_EQ(status->network_ip_ntp_server(), "192.168.7.200");
  EXPECT_EQ(status->device_type(), "servo");
  EXPECT_EQ(status->ros_name_space(), "id001");
  EXPECT_EQ(status->ros_frame_id(), "base_link");
  EXPECT_EQ(status->device_nuv_version(), "3.4.0");
  EXPECT_EQ(status->device_firmware_version(), "1.0.0");
  EXPECT_EQ(status->interface_type(), "m7-max");
  EXPECT_EQ(status->ros2_distro(), "jazzy");
  EXPECT_EQ(status->time_sync_mode(), "PTP");
  EXPECT_FALSE(status->has_device_name());
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/disk.vmx"), "2\n");

  // Unknown words and frames that are no command: an empty frame, nothing done.
  std::string raw = "x";
  ASSERT_TRUE(ask(client, word("status"), &raw));
  EXPECT_EQ(raw, "");
  client.send(std::string("\xff\xff\xff\xff", 4));
  auto garbage = client.next(5s);
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->data, "");
  ASSERT_TRUE(ask(client, word("RESYNC"), &raw));
  EXPECT_EQ(raw, "");

  auto logs = ask(client, word("LOG"));
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->command_reply(), "LOGDONE");
  std::set<std::string> entries(logs->device_log().begin(), logs->device_log().end());
  ASSERT_EQ(entries.size(), 4u);  // the manager's own, nuv_sys.txt, its backup and big.txt; no .log
  size_t big_entry = 0;
  for (const auto& e : entries) {
    if (e.rfind(" [-]/opt/korva/log/big.txt,", 0) == 0) big_entry = e.size();
  }
  EXPECT_EQ(big_entry, std::string(" [-]/opt/korva/log/big.txt,").size() + big.size() - 1);
  EXPECT_TRUE(entries.count(" [-]/opt/korva/log/nuv_sys.txt,a,b"));
  EXPECT_TRUE(entries.count(" [-]/opt/korva/log/nuv_sys.1.txt"));

  // Names that are no ROS 2 names: refused, nothing written.
  const std::string launch_before = board_.read(kLaunch);
  const std::string usb0_before = board_.read(kUsb0);
  for (const char* bad : {"robot-1", ""}) {
    auto refused = ask(client, save(bad));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->command_reply(), "SAVECONFIGFAILED") << bad;
  }
  EXPECT_EQ(board_.read(kLaunch), launch_before);
  EXPECT_EQ(board_.read(kUsb0), usb0_before);

  auto saved = ask(client, save("robot_1"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->command_reply(), "SAVECONFIGDONE");
  const YAML::Node launch = YAML::LoadFile(board_.path(kLaunch));
  EXPECT_EQ(launch["node"]["mode"].as<int>(), 2);
  EXPECT_EQ(launch["node"]["extra_key"].as<std::string>(), "keep me");
  EXPECT_EQ(launch["other"]["a"].as<int>(), 1);
  EXPECT_EQ(launch["node"]["name_space"].as<std::string>(), "robot_1");
  EXPECT_EQ(launch["node"]["device_ip"].as<std::string>(), "10.0.0.1");
  EXPECT_EQ(launch["node"]["ros2_domain_id"].as<std::string>(), "3");
  EXPECT_EQ(launch["node"]["time_sync_mode"].as<std::string>(), "NTP");
  EXPECT_EQ(launch["node"]["ros2_distro"].as<std::string>(), "humble");
  EXPECT_EQ(board_.read(kUsb0), "iface usb0 inet static\n  address 10.0.0.1\n  netmask 255.255.255.0\n");
  EXPECT_NE(calls().find("ip route add default via 10.0.0.254\n"), std::string::npos);

  DeviceManagerCommand time = word("TIME");
  time.mutable_new_status()->set_device_time("1 2; x");
  auto refused_time = ask(client, time);
  ASSERT_TRUE(refused_time);
  EXPECT_EQ(refused_time->command_reply(), "TIMEFAILED");
  EXPECT_EQ(calls().find("set-ntp 0"), std::string::npos);
  time.mutable_new_status()->set_device_time("2026-12-15 13:00:00");
  ASSERT_EQ(ask(client, time)->command_reply(), "TIMEDONE");
  EXPECT_NE(calls().find("timedatectl set-ntp 0\ntimedatectl set-time 2026-12-15 13:00:00\n"), std::string::npos);

  auto param = ask(client, word("NUVPARAM"));
  ASSERT_TRUE(param);
  EXPECT_EQ(param->command_reply(), "NUVPARAMDONE");
  EXPECT_EQ(board_.read("/opt/korva/config/current/servo/launch_param_servo.yaml"), "factory: 1\n");
  EXPECT_EQ(board_.read("/opt/korva/config/current/servo/only_user.yaml"), "kept\n");
  EXPECT_TRUE(manager.waitFor("mkdir result: \n", 1s));

  DeviceManagerCommand wizard = word("WIZARD");
  wizard.mutable_new_status()->set_device_serial_number("KR\n77");
  wizard.mutable_new_status()->set_device_type("imu");
  board_.write("/calls.log", "");
  ASSERT_EQ(ask(client, wizard)->command_reply(), "WIZARDFAILED");
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.vmx"), "KRV42\nservo\n");
  EXPECT_EQ(calls(), "");
  wizard.mutable_new_status()->set_device_serial_number("KR77");
  ASSERT_EQ(ask(client, wizard)->command_reply(), "WIZARDDONE");
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.vmx"), "KR77\nimu\n");
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.txt"), "KR77\nimu\n");
  EXPECT_NE(calls().find("reboot now\n"), std::string::npos);
  client.close();
  EXPECT_TRUE(manager.waitFor("Disconnected from web bridge manager, client count: 0", 3s));
}

TEST_F(ManagerEndToEnd, FactoryResetStart) {
  board_.write("/opt/korva/config/permanent/factory_reset.vmx", "");
  board_.write("/opt/korva/script/env_jazzy.sh", "export ROS_DOMAIN_ID=\"9\"\n");
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  const std::string out = manager.output();
  const auto mode_line = out.find("Factory Reset Mode\n");
  ASSERT_NE(mode_line, std::string::npos) << out;
  EXPECT_NE(out.find("File was successfully deleted: ", mode_line), std::string::npos) << out;
  EXPECT_EQ(out.find("Normal Operation Mode"), std::string::npos);
  EXPECT_FALSE(board_.exists("/opt/korva/config/permanent/factory_reset.vmx"));
  const std::string log = calls();
  EXPECT_NE(log.find("ip route add default via 192.168.7.200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("reboot now\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("systemctl restart korva-nuv"), std::string::npos) << log;
  EXPECT_EQ(log.find("set-ntp"), std::string::npos) << log;
  EXPECT_EQ(board_.read(kUsb0), "iface usb0 inet static\n  address 192.168.7.100\n  netmask 255.255.255.0\n");
  // The stored distribution was jazzy: its script gets the factory domain.
  EXPECT_EQ(board_.read("/opt/korva/script/env_jazzy.sh"), "export ROS_DOMAIN_ID=\"0\"\n");

  // No services: only the parameter services are in the graph.
  auto probe = std::make_shared<rclcpp::Node>("manager_e2e_probe");
  korva::sim::waitUntil(
      [&] { return probe->get_service_names_and_types().count(std::string(kNode) + "/get_parameters") > 0; }, 3s,
      100ms);
  const auto services = probe->get_service_names_and_types();
  EXPECT_TRUE(services.count(std::string(kNode) + "/get_parameters"));
  for (const auto& [name, types] : services) EXPECT_EQ(name.find("/korva/servo/"), std::string::npos) << name;
}

TEST_F(ManagerEndToEnd, WatchdogParameterStopsItsUnit) {
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  Program set({KORVA_ROS2_TOOL, "param", "set", kNode, "enable_usb_watchdog_service", "false"});
  ASSERT_EQ(set.wait(20s), 0) << set.output();
  // The set call's one write of the parameter file stamps when it took effect; the reload writes
  // the launch file before its unit steps. The kernel stamps both as they are written: neither
  // the tool's slow end nor this test's late look on a busy machine enters the gap.
  const auto stored = modified(board_.path(kParams));
  ASSERT_NE(stored, std::chrono::system_clock::time_point{});
  ASSERT_TRUE(waitCall("systemctl stop korva-config-usb-watchdog.service", 30s)) << calls();
  // The reload waits half a second after a change: the stop did not come with the set call.
  EXPECT_GT(modified(board_.path(kLaunch)) - stored, 250ms);
  // It is the reload's plan: the board's own program restarts, then the watchdog stops.
  EXPECT_NE(calls().find("systemctl restart korva-nuv-servo.service\nsystemctl stop korva-config-usb-watchdog.service\n"),
            std::string::npos)
      << calls();
  const YAML::Node launch = YAML::LoadFile(board_.path(kLaunch));
  EXPECT_EQ(launch["node"]["name_space"].as<std::string>(), "id001");
  EXPECT_EQ(launch["node"]["usb_protocol"].as<std::string>(), "ECM");
  EXPECT_EQ(YAML::LoadFile(board_.path(kParams))["p5"]["value"].as<bool>(), false);
}

TEST_F(ManagerEndToEnd, KillDuringSavesLeavesALoadableConfiguration) {
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  // Saves back to back: the kill comes while the second writes its journal and launch
  // configuration, which precede its address edits and their waits.
  for (int i = 0; i < 200; ++i) client.send(save("robot_" + std::to_string(i)).SerializeAsString());
  ASSERT_TRUE(client.next(10s));
  std::this_thread::sleep_for(150ms);
  kill(manager.pid(), SIGKILL);
  manager.wait(5s);
  const YAML::Node launch = YAML::LoadFile(board_.path(kLaunch));
  EXPECT_EQ(launch["node"]["mode"].as<int>(), 2);
  EXPECT_EQ(launch["node"]["name_space"].as<std::string>().rfind("robot_", 0), 0u);
  EXPECT_EQ(launch["node"]["extra_key"].as<std::string>(), "keep me");
}

namespace {

DeviceManagerCommand fullSave(const std::string& name_space, const std::string& ip, const std::string& mask,
                              const std::string& domain, const std::string& rmw) {
  DeviceManagerCommand c = save(name_space, ip);
  c.mutable_new_status()->set_network_ip_mask(mask);
  c.mutable_new_status()->set_ros2_domain_id(domain);
  c.mutable_new_status()->set_dds_mode(rmw);
  c.mutable_new_status()->set_ros2_distro("jazzy");
  return c;
}

// What every file says after one save, keyed by the name space it saved.
struct Saved {
  std::string name_space, ip, mask, cidr, domain, rmw;
};

}  // namespace

TEST_F(ManagerEndToEnd, SecondSaveBeforeTheRebootWins) {
  networkFiles();
  // Left by a crash beside the interface file: ifupdown would read it as a second definition.
  const char* const stale = "/etc/network/interfaces.d/.usb0.korva-Ab12Cd";
  board_.write(stale, "iface usb0 inet static\n  address 6.6.6.6\n");
  // A user's own file named like a temporary stays; a board file that is a link is written
  // through it.
  board_.write("/etc/.fstab.backup", "mine\n");
  board_.write("/lib/systemd/usb-otg.network", board_.read(kNetwork));
  board_.remove(kNetwork);
  board_.symlink(kNetwork, "../usb-otg.network");
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  EXPECT_FALSE(board_.exists(stale));
  EXPECT_EQ(board_.read("/etc/.fstab.backup"), "mine\n");
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  ASSERT_EQ(ask(client, fullSave("robot_a", "10.0.0.1", "255.255.255.0", "6", "rmw_fastrtps_cpp"))->command_reply(),
            "SAVECONFIGDONE");
  ASSERT_EQ(ask(client, fullSave("robot_b", "10.0.1.2", "255.255.0.0", "7", "rmw_cyclonedds_cpp"))->command_reply(),
            "SAVECONFIGDONE");
  EXPECT_EQ(board_.read(kUsb0), "iface usb0 inet static\n  address 10.0.1.2\n  netmask 255.255.0.0\n");
  EXPECT_EQ(board_.read(kScript), "#!/bin/sh\nifconfig usb0 10.0.1.2 netmask 255.255.0.0 up\n");
  EXPECT_EQ(board_.read(kNetwork), "[Network]\nAddress=10.0.1.2/16\n");
  EXPECT_TRUE(fs::is_symlink(board_.path(kNetwork)));
  EXPECT_EQ(board_.read("/lib/systemd/usb-otg.network"), "[Network]\nAddress=10.0.1.2/16\n");
  EXPECT_EQ(board_.read(kFastDds), "<locator><address>10.0.1.2</address></locator>\n");
  EXPECT_EQ(board_.read(kEnvJazzy), "export ROS_DOMAIN_ID=\"7\"\nexport RMW_IMPLEMENTATION=\"rmw_cyclonedds_cpp\"\n");
  EXPECT_EQ(YAML::LoadFile(board_.path(kLaunch))["node"]["device_ip"].as<std::string>(), "10.0.1.2");
  EXPECT_FALSE(board_.exists(kJournal));
  // What is in effect does not change before the reboot.
  EXPECT_EQ(ask(client, word("STATUS"))->network_ip(), "192.168.7.2");
}

using korva::sim::FullFolder;

TEST_F(ManagerEndToEnd, SaveIntoAFullFolderFailsAndChangesNothing) {
  FullFolder full(board_.path("/opt/korva/config/current/manager"));
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";

  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  const std::string launch_before = board_.read(kLaunch);
  const std::string usb0_before = board_.read(kUsb0);
  // No page left: the journal fails. One page left: the journal fits, the launch configuration not.
  for (const bool one_page_free : {false, true}) {
    if (one_page_free) full.leaveOnePage();
    for (const char* command : {"SAVECONFIG", "SAVECONFIGREBOOT"}) {
      board_.write("/calls.log", "");
      DeviceManagerCommand c = save("robot_1");
      c.set_command(command);
      auto reply = ask(client, c);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->command_reply(), std::string(command) + "FAILED") << one_page_free;
      EXPECT_EQ(calls(), "") << one_page_free;  // no route, no NTP, no reboot
    }
    EXPECT_EQ(board_.read(kLaunch), launch_before);
    EXPECT_EQ(board_.read(kUsb0), usb0_before);
    EXPECT_FALSE(board_.exists(kJournal));
    EXPECT_EQ(ask(client, word("STATUS"))->ros_name_space(), "id001");
    EXPECT_TRUE(manager.waitFor(one_page_free ? "Could not save " + std::string(kLaunch)
                                              : "Could not write " + std::string(kJournal),
                                1s))
        << one_page_free;
  }
  EXPECT_TRUE(manager.waitFor("Could not save YAML config", 1s));
  // With room again the same save goes through.
  full.makeRoom();
  EXPECT_EQ(ask(client, save("robot_1"))->command_reply(), "SAVECONFIGDONE");
  EXPECT_EQ(YAML::LoadFile(board_.path(kLaunch))["node"]["name_space"].as<std::string>(), "robot_1");
}

// The launch configuration is written, a board file is not: the save answers FAILED, and
// FAILED means the board is as it was, now and at the next start.
TEST_F(ManagerEndToEnd, SaveWhoseBoardFileFailsIsUndone) {
  networkFiles();
  const std::vector<std::string> files = {kLaunch, kUsb0, kScript, kNetwork, kFastDds, kEnvJazzy, "/etc/ntp.conf"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = board_.read(f);
  {
    FullFolder full(board_.path("/etc/network/interfaces.d"));
    if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5400));
    board_.write("/calls.log", "");
    auto reply = ask(client, fullSave("robot_b", "10.0.1.2", "255.255.0.0", "7", "rmw_cyclonedds_cpp"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command_reply(), "SAVECONFIGFAILED");
    EXPECT_FALSE(board_.exists(kJournal));
    for (const auto& f : files) EXPECT_EQ(board_.read(f), before[f]) << f;
    // The route the save set goes back to the gateway in effect.
    const std::string log = calls();
    const auto set = log.find("ip route add default via 10.0.0.254\n");
    ASSERT_NE(set, std::string::npos) << log;
    EXPECT_NE(log.find("ip route add default via 192.168.7.200\n", set), std::string::npos) << log;
    EXPECT_EQ(ask(client, word("STATUS"))->ros_name_space(), "id001");
    manager.signal(SIGINT);
    manager.wait(10s);
  }
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  for (const auto& f : {kUsb0, kScript, kNetwork, kFastDds, kEnvJazzy}) EXPECT_EQ(board_.read(f), before[f]) << f;
  EXPECT_EQ(YAML::LoadFile(board_.path(kLaunch))["node"]["device_ip"].as<std::string>(), "192.168.7.2");
}

namespace {

// A journal as a save writes it, with one line changed or left out by each case.
std::string journal(const std::string& name_space = "robot_b", const std::string& ip_in_files = "[192.168.7.2]") {
  return "save:\n  network_ip: 10.0.1.2\n  network_ip_mask: 255.255.0.0\n  network_ip_gateway: 10.0.0.254\n"
         "  network_ip_ntp_server: 10.0.0.254\n  ros_frame_id: base_link\n  ros_name_space: " +
         name_space +
         "\n  ros2_domain_id: \"7\"\n  dds_mode: rmw_cyclonedds_cpp\n  ros2_distro: jazzy\n  time_sync_mode: NTP\n"
         "distro_in_effect: jazzy\nip_in_files: " +
         ip_in_files + "\nmask_in_files: [255.255.255.0]\n";
}

}  // namespace

// A journal that is not a whole save a browser could have made is never replayed: the board
// starts on the files it has and the journal is set aside.
TEST_F(ManagerEndToEnd, BadJournalsAreSetAsideAndTheBoardStartsOnItsFiles) {
  networkFiles();
  const std::string usb0 = "iface usb0 inet static\n  address 192.168.7.2\n  netmask 255.255.255.0\n"
                           "  gateway 192.168.7.200\n";
  board_.write(kUsb0, usb0);
  const std::string whole = journal();
  // Former files as a save journals them: every file it may touch.
  auto withFormerFiles = [&](const std::string& ntp_conf) {
    std::string text = whole + "before:\n";
    for (const char* f : {kLaunch, kUsb0, kScript, kNetwork, kFastDds, kEnvJazzy}) {
      const std::string held = board_.read(f);
      text += std::string("  ") + f + ": " +
              YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(held.data()), held.size()) + "\n";
    }
    return text + "  /opt/korva/script/env_humble.sh: ~\n  /etc/ntp.conf: \"" + ntp_conf +
           "\"\n  /etc/ntp.conf.bak: ~\n  /etc/ntp.conf.tmp: ~\n";
  };
  const std::string some_former_files = whole + "before:\n  " + kUsb0 + ": " +
                                        YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(usb0.data()),
                                                           usb0.size()) +
                                        "\n";
  const struct {
    const char* what;
    std::string text;
    const char* reason = "";
  } cases[] = {
      {"cut short", whole.substr(0, whole.find("ros_name_space") + 5)},
      {"empty save", "save: {}\n"},
      {"older layout, network keys only",
       "save:\n  network_ip: 10.0.1.2\n  network_ip_mask: 255.255.0.0\n  network_ip_gateway: 10.0.0.254\n"},
      {"address list of the wrong type", journal("robot_b", "192.168.7.2")},
      {"address of the wrong type", "save:\n  network_ip: [10, 0]\n" + whole.substr(whole.find("  network_ip_mask"))},
      {"name space that is no name", journal("\"bad name\"")},
      {"name space too long for the programs' service names", journal(std::string(215, 'n'))},
      // What the files may hold is searched and replaced in them: addresses and nothing else.
      {"line feed as an address in the files", journal("robot_b", "[\"\\n\"]")},
      {"a command as an address in the files", journal("robot_b", "[ifconfig usb0]")},
      {"a keyword as a mask in the files",
       journal().replace(journal().find("[255.255.255.0]"), 15, "[netmask]")},
      {"a value no save takes", journal().replace(journal().find("10.0.1.2"), 8, "1.2.3")},
      {"a former file that no save touches", whole + "before:\n  /etc/shadow: ~\n"},
      // Base64 as the journal writes it, and nothing looser.
      {"base64 padded first", withFormerFiles("=QUJD="), "before./etc/ntp.conf is not base64"},
      {"base64 padded in the middle", withFormerFiles("QU=D"), "before./etc/ntp.conf is not base64"},
      {"base64 with a bit beyond its last byte", withFormerFiles("QUJDRB=="), "before./etc/ntp.conf is not base64"},
      {"the gateway's address to look for", journal("robot_b", "[192.168.7.200]"),
       "ip_in_files holds '192.168.7.200', which no network file sets on its address line"},
      // A route's destination is no mask of the interface.
      {"the route's destination as a mask to look for",
       journal().replace(journal().find("[255.255.255.0]"), 15, "[0.0.0.0]"),
       "mask_in_files holds '0.0.0.0', which no network file sets on its address line"},
      // An undo of the replay would leave the files it does not name on the replayed save.
      {"former files of some of the files only", some_former_files,
       "before names /opt/korva/config/current/manager/launch_config_manager.yaml not at all"},
      {"larger than any save writes", whole + "# " + std::string(5 << 20, 'x') + "\n", "is larger than any valid file"},
  };
  const std::vector<std::string> files = {kLaunch, kUsb0, kScript, kNetwork, kFastDds, kEnvJazzy};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = board_.read(f);
  for (const auto& c : cases) {
    board_.write(kJournal, c.text);
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << c.what << "\n" << manager.output();
    EXPECT_TRUE(manager.waitFor("not replayed", 1s)) << c.what;
    if (*c.reason != '\0') {
      EXPECT_TRUE(manager.waitFor(c.reason, 1s)) << c.what;
    }
    for (const auto& f : files) EXPECT_EQ(board_.read(f), before[f]) << c.what << ": " << f;
    EXPECT_FALSE(board_.exists(kJournal)) << c.what;
    EXPECT_EQ(board_.read(std::string(kJournal) + ".rejected"), c.text) << c.what;
    manager.signal(SIGINT);
    EXPECT_EQ(manager.wait(10s), 0) << c.what;
  }
  // The whole journal is replayed, with and without the former files; the gateway line stays.
  for (const std::string& good : {whole, withFormerFiles(YAML::EncodeBase64(
                                              reinterpret_cast<const unsigned char*>("server 192.168.7.200 iburst\n"),
                                              28))}) {
    board_.write(kUsb0, usb0);
    board_.write(kJournal, good);
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    EXPECT_EQ(board_.read(kUsb0),
              "iface usb0 inet static\n  address 10.0.1.2\n  netmask 255.255.0.0\n  gateway 192.168.7.200\n");
    EXPECT_FALSE(board_.exists(kJournal));
    manager.signal(SIGINT);
    EXPECT_EQ(manager.wait(10s), 0);
  }
}

// A name space is refused, before anything is written, when some program's node or service
// name would be invalid with it, or too long for DDS discovery to carry its request topic. On
// a servo2 board the longest one taken still lets the manager start with every service found
// by a peer; one more, written past the check, stops the manager with the reason.
TEST_F(ManagerEndToEnd, NameSpacesThatWouldStopAProgramAreRefused) {
  board_.write("/opt/korva/config/permanent/hardware.vmx", "KRV42\nservo2\n");
  const std::string longest(193, 'n');
  {
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5400));
    const std::string launch_before = board_.read(kLaunch);
    for (const std::string& bad : {std::string(215, 'n'), std::string(255, 'n'), longest + "n", std::string("bad name")}) {
      auto reply = ask(client, save(bad));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->command_reply(), "SAVECONFIGFAILED") << bad.size();
      EXPECT_EQ(board_.read(kLaunch), launch_before) << bad.size();
      EXPECT_FALSE(board_.exists(kJournal));
    }
    EXPECT_TRUE(manager.waitFor("service name length should not exceed", 1s));
    ASSERT_EQ(ask(client, save(longest))->command_reply(), "SAVECONFIGDONE");
    manager.signal(SIGINT);
    manager.wait(10s);
  }
  {
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    EXPECT_NE(manager.output().find("c_name_space: " + longest + "\n"), std::string::npos);
    const std::string node = "/korva_servo2_" + longest + "_nuv_man";
    EXPECT_NE(tool({"param", "get", node, "frequency"}).find("Integer value is: 1"), std::string::npos);
    const std::string services = tool({"service", "list"});
    for (const std::string& name : {node + "/set_parameters_atomically", "/korva/servo2/" + longest + "/restartNUVServices"}) {
      EXPECT_NE(services.find(name + "\n"), std::string::npos) << name;
    }
    manager.signal(SIGINT);
    manager.wait(10s);
  }
  YAML::Node launch = YAML::LoadFile(board_.path(kLaunch));
  launch["node"]["name_space"] = longest + "nn";
  board_.write(kLaunch, YAML::Dump(launch) + "\n");
  Program manager({KORVA_MANAGER_PROGRAM});
  const int status = manager.wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << manager.output();
  EXPECT_NE(manager.output().find("set_parameters_atomically"), std::string::npos) << manager.output();
  EXPECT_NE(manager.output().find("service name length should not exceed '242'"), std::string::npos);
  EXPECT_EQ(manager.output().find(kReady), std::string::npos);
}

// A reset that cannot write its files keeps its marker and does not reboot; it also drops a
// pending save, which would otherwise be replayed over the factory values at a later start.
TEST_F(ManagerEndToEnd, FactoryResetIsDoneWholeOrKept) {
  networkFiles();
  const char* const marker = "/opt/korva/config/permanent/factory_reset.vmx";
  board_.write(marker, "");
  board_.write(kJournal, journal());
  {
    FullFolder full(board_.path("/etc/network/interfaces.d"));
    if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    EXPECT_TRUE(manager.waitFor("marker " + std::string(marker) + " kept", 1s));
    EXPECT_NE(manager.output().find("Normal Operation Mode"), std::string::npos);
    EXPECT_EQ(calls().find("reboot now"), std::string::npos) << calls();
    EXPECT_TRUE(board_.exists(marker));
    EXPECT_FALSE(board_.exists(kJournal));
    manager.signal(SIGINT);
    manager.wait(10s);
  }
  // With room again the reset is done, and nothing of the save comes back after it.
  for (const bool reset_start : {true, false}) {
    board_.write("/calls.log", "");
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    EXPECT_EQ(calls().find("reboot now") != std::string::npos, reset_start) << calls();
    EXPECT_FALSE(board_.exists(marker));
    EXPECT_FALSE(board_.exists(kJournal));
    EXPECT_EQ(board_.read(kUsb0), "iface usb0 inet static\n  address 192.168.7.100\n  netmask 255.255.255.0\n");
    EXPECT_EQ(board_.read(kEnvJazzy), "export ROS_DOMAIN_ID=\"0\"\nexport RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n");
    manager.signal(SIGINT);
    manager.wait(10s);
  }
}

TEST_F(ManagerEndToEnd, FailingToolsAnswerFailed) {
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  DeviceManagerCommand time = word("TIME");
  time.mutable_new_status()->set_device_time("2026-12-15 13:00:00");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> stub_files;  // name, content
    DeviceManagerCommand command;
    std::string reply;
    std::string calls;  // what the tools were asked, in order ("" : not checked)
    std::string log;
  };
  const Case cases[] = {
      {"clock refused: network time back on",
       {{"timedatectl-set-time.rc", "1"}},
       time,
       "TIMEFAILED",
       "timedatectl set-ntp 0\ntimedatectl set-time 2026-12-15 13:00:00\ntimedatectl set-ntp 1\n",
       "timedatectl set-time 2026-12-15 13:00:00 failed with status 1"},
      {"network time cannot be switched off",
       {{"timedatectl.rc", "1"}},
       time,
       "TIMEFAILED",
       "timedatectl set-ntp 0\n",
       "timedatectl set-ntp 0 failed with status 1"},
      {"unit restart fails", {{"systemctl.rc", "5"}}, word("NUVRESET"), "NUVRESETFAILED", "",
       "NUVRESET: systemctl failed for: korva-nuv-servo.service"},
      {"units of the restored folder fail", {{"systemctl.rc", "5"}}, word("NUVPARAM"), "NUVPARAMFAILED", "",
       "Param reset: systemctl failed for"},
      {"tools fine again", {}, word("NUVRESET"), "NUVRESETDONE", "", ""},
      {"clock set", {}, time, "TIMEDONE", "timedatectl set-ntp 0\ntimedatectl set-time 2026-12-15 13:00:00\n", ""},
      // Network time is off now: a refused clock leaves it off.
      {"clock refused with network time off",
       {{"timedatectl-set-time.rc", "1"}},
       time,
       "TIMEFAILED",
       "timedatectl set-ntp 0\ntimedatectl set-time 2026-12-15 13:00:00\n",
       ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, content] : c.stub_files) board_.write("/stub/" + name, content);
    board_.write("/calls.log", "");
    auto reply = ask(client, c.command);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->command_reply(), c.reply) << c.what;
    if (!c.calls.empty()) {
      EXPECT_EQ(calls(), c.calls) << c.what;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(manager.waitFor(c.log, 1s)) << c.what;
    }
    for (const auto& [name, content] : c.stub_files) board_.remove("/stub/" + name);
  }
  // The factory folder cannot be copied: the folder is as it was, and no unit restarts.
  fs::remove_all(board_.path("/opt/korva/config/default/servo"));
  board_.write("/calls.log", "");
  EXPECT_EQ(ask(client, word("NUVPARAM"))->command_reply(), "NUVPARAMFAILED");
  EXPECT_TRUE(manager.waitFor("Param reset failed: No folder", 1s));
  EXPECT_EQ(calls(), "");
}

TEST_F(ManagerEndToEnd, WizardStopsWhenAnFdiskStepFails) {
  // fdisk lists a partition 6 and refuses the delete.
  board_.write("/testbin/fdisk",
               "#!/bin/sh\necho \"fdisk $(cat | head -n1)\" >>\"$KORVA_STUB_LOG\"\n"
               "echo '/dev/mmcblk0p6 272418 62333918 62061501 29.6G Linux filesystem'\n"
               "[ \"$(tail -n1 \"$KORVA_STUB_LOG\")\" = 'fdisk d' ] && exit 1\nexit 0\n");
  chmod(board_.path("/testbin/fdisk").c_str(), 0755);
  setenv("PATH", (board_.path("/testbin") + ":" + getenv("PATH")).c_str(), 1);
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  DeviceManagerCommand wizard = word("WIZARD");
  wizard.mutable_new_status()->set_device_serial_number("KR77");
  wizard.mutable_new_status()->set_device_type("imu");
  board_.write("/calls.log", "");
  ASSERT_EQ(ask(client, wizard)->command_reply(), "WIZARDFAILED");
  EXPECT_EQ(calls(), "fdisk p\nfdisk d\n");  // no create, no reboot
  EXPECT_FALSE(board_.exists("/opt/korva/config/permanent/disk.vmx"));
}

TEST_F(ManagerEndToEnd, FactoryResetCutShortIsDoneAgainAtTheNextStart) {
  networkFiles();
  board_.write("/opt/korva/config/permanent/factory_reset.vmx", "");
  {
    Program manager({KORVA_MANAGER_PROGRAM});
    // The first of the reset's edits, then a power cut in the wait after it.
    ASSERT_TRUE(korva::sim::waitUntil([&] { return board_.read(kUsb0).find("192.168.7.100") != std::string::npos; },
                                      20s, 5ms))
        << manager.output();
    kill(manager.pid(), SIGKILL);
    manager.wait(5s);
  }
  EXPECT_TRUE(board_.exists("/opt/korva/config/permanent/factory_reset.vmx"));
  board_.write("/calls.log", "");
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  EXPECT_NE(manager.output().find("Factory Reset Mode"), std::string::npos);
  EXPECT_FALSE(board_.exists("/opt/korva/config/permanent/factory_reset.vmx"));
  EXPECT_EQ(board_.read(kUsb0), "iface usb0 inet static\n  address 192.168.7.100\n  netmask 255.255.255.0\n");
  EXPECT_EQ(board_.read(kScript), "#!/bin/sh\nifconfig usb0 192.168.7.100 netmask 255.255.255.0 up\n");
  EXPECT_EQ(board_.read(kNetwork), "[Network]\nAddress=192.168.7.100/24\n");
  EXPECT_EQ(board_.read(kFastDds), "<locator><address>192.168.7.100</address></locator>\n");
  EXPECT_NE(calls().find("reboot now\n"), std::string::npos);
}

// Saves that move the address, the mask, the name space and the middleware, killed at random
// points; each next start must leave every file on one save.
TEST_F(ManagerEndToEnd, KillsDuringSavesLeaveOneSaveOrTheOther) {
  networkFiles();
  const Saved states[] = {
      {"default", "192.168.7.2", "255.255.255.0", "/24", "0", "rmw_fastrtps_cpp"},
      {"robot_a", "10.0.0.1", "255.255.255.0", "/24", "6", "rmw_fastrtps_cpp"},
      {"robot_b", "10.0.1.2", "255.255.0.0", "/16", "7", "rmw_cyclonedds_cpp"},
  };
  std::mt19937 rng(7);
  auto manager = std::make_unique<Program>(std::vector<std::string>{KORVA_MANAGER_PROGRAM});
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
    {
      webhub::testing::WsTestClient client;
      ASSERT_TRUE(client.connect(5400));
      for (int i = 0; i < 4; ++i) {
        const Saved& s = states[1 + (i + round) % 2];
        client.send(fullSave(s.name_space, s.ip, s.mask, s.domain, s.rmw).SerializeAsString());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2500));  // the random point
      kill(manager->pid(), SIGKILL);
      manager->wait(5s);
    }
    manager = std::make_unique<Program>(std::vector<std::string>{KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager->waitFor(kReady, 20s)) << manager->output();
    const YAML::Node node = YAML::LoadFile(board_.path(kLaunch))["node"];
    const std::string name_space = node["name_space"].as<std::string>();
    const Saved* s = nullptr;
    for (const auto& state : states) s = state.name_space == name_space ? &state : s;
    ASSERT_NE(s, nullptr) << name_space;
    EXPECT_EQ(node["device_ip"].as<std::string>(), s->ip) << round;
    EXPECT_EQ(node["ros2_domain_id"].as<std::string>(), s->domain) << round;
    EXPECT_EQ(board_.read(kUsb0), "iface usb0 inet static\n  address " + s->ip + "\n  netmask " + s->mask + "\n")
        << round;
    EXPECT_EQ(board_.read(kScript), "#!/bin/sh\nifconfig usb0 " + s->ip + " netmask " + s->mask + " up\n") << round;
    EXPECT_EQ(board_.read(kNetwork), "[Network]\nAddress=" + s->ip + s->cidr + "\n") << round;
    EXPECT_EQ(board_.read(kFastDds), "<locator><address>" + s->ip + "</address></locator>\n") << round;
    EXPECT_EQ(board_.read(kEnvJazzy),
              "export ROS_DOMAIN_ID=\"" + s->domain + "\"\nexport RMW_IMPLEMENTATION=\"" + s->rmw + "\"\n")
        << round;
    EXPECT_FALSE(board_.exists(kJournal)) << round;
  }
}

namespace {

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Browsers that ask for the logs again and again and never read are cut off at the hub's small
// bounds; the memory their replies took comes back, and a reader still gets the whole reply.
TEST_F(ManagerEndToEnd, LogRepliesNobodyReadsTakeNoLastingMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their allocators keep freed memory in quarantine: the bounds and the reply are still checked.
  constexpr long kLasting = 1L << 30;
#else
  constexpr long kLasting = 8 << 10;
#endif
  std::string log;
  const std::string line(1023, 'x');
  while (log.size() < (2u << 20)) log += line + "\n";
  for (const char* name : {"a", "b", "c"}) board_.write("/opt/korva/log/" + std::string(name) + ".txt", log);
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient reader;
  reader.maxMessage(64 << 20);
  ASSERT_TRUE(reader.connect(5400));
  ASSERT_EQ(ask(reader, word("LOG"))->device_log_size(), 4);
  const long idle = residentKiB(manager.pid());
  ASSERT_GT(idle, 0);
  {
    std::vector<std::unique_ptr<webhub::testing::WsTestClient>> stalled;
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(std::make_unique<webhub::testing::WsTestClient>());
      ASSERT_TRUE(stalled.back()->connect(5400, 3s, /*read=*/false));
      for (int n = 0; n < 3; ++n) stalled.back()->send(word("LOG").SerializeAsString());
    }
    ASSERT_TRUE(korva::sim::waitUntil(
        [&] { return count(manager.output(), "Disconnected from web bridge manager") == 4; }, 30s))
        << manager.output();
    EXPECT_LT(residentKiB(manager.pid()) - idle, kLasting);
  }
  auto logs = ask(reader, word("LOG"));
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->device_log_size(), 4);
  EXPECT_LT(residentKiB(manager.pid()) - idle, kLasting);
}

// Sixteen tabs that only listen do not keep a seventeenth browser out.
TEST_F(ManagerEndToEnd, SeventeenthBrowserGetsIn) {
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  std::vector<std::unique_ptr<webhub::testing::WsTestClient>> tabs;
  for (int i = 0; i < 16; ++i) {
    tabs.push_back(std::make_unique<webhub::testing::WsTestClient>());
    ASSERT_TRUE(tabs.back()->connect(5400)) << i;
  }
  webhub::testing::WsTestClient browser;
  ASSERT_TRUE(browser.connect(5400));
  auto status = ask(browser, word("STATUS"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->command_reply(), "STATUSDONE");
  // The first tab, silent longest, made room.
  EXPECT_TRUE(tabs.front()->waitClosed(3s));
}

// A parameter reset killed at a random point leaves the device folder all factory or all the
// user's, never a mix, and the next start clears what the reset left beside it.
TEST_F(ManagerEndToEnd, ParamResetKilledLeavesOneFolderOrTheOther) {
  const char* const factory = "/opt/korva/config/default/servo/";
  const char* const current = "/opt/korva/config/current/servo/";
  const int files = 300;
  for (int i = 0; i < files; ++i) board_.write(factory + std::to_string(i) + ".yaml", "factory\n");
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < files; ++i) board_.write(current + std::to_string(i) + ".yaml", "user\n");
    board_.write(std::string(current) + "only_user.yaml", "kept\n");
    {
      Program manager({KORVA_MANAGER_PROGRAM});
      ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
      webhub::testing::WsTestClient client;
      ASSERT_TRUE(client.connect(5400));
      client.send(word("NUVPARAM").SerializeAsString());
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));  // the random point
      kill(manager.pid(), SIGKILL);
      manager.wait(5s);
    }
    std::set<std::string> contents;
    for (int i = 0; i < files; ++i) contents.insert(board_.read(current + std::to_string(i) + ".yaml"));
    EXPECT_EQ(contents.size(), 1u) << round;
    EXPECT_EQ(board_.read(std::string(current) + "only_user.yaml"), "kept\n") << round;
  }
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  for (const auto& e : fs::directory_iterator(board_.path("/opt/korva/config/current"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".servo.", 0), std::string::npos) << e.path();
  }
}

// WIZARD killed at random points never leaves partition 6 deleted, and no fdisk of it goes on
// once the manager is gone.
TEST_F(ManagerEndToEnd, WizardKilledNeverLeavesThePartitionDeleted) {
  // A partition table in a file: fdisk lists it, and applies a dialogue's deletes and creates
  // at its "w", after a while of work.
  board_.write("/table", "present\n");
  board_.write("/testbin/fdisk",
               "#!/bin/sh\necho $$ >\"$KORVA_STUB_DIR/fdisk.pid\"\ninput=$(cat)\n"
               "if [ \"$input\" = p ]; then\n"
               "  grep -q present \"$KORVA_STUB_DIR/../table\" && "
               "echo '/dev/mmcblk0p6 272418 62333918 62061501 29.6G Linux filesystem'\n  exit 0\nfi\n"
               "sleep 3\nstate=$(cat \"$KORVA_STUB_DIR/../table\")\n"
               "for word in $input; do case $word in d) state=deleted;; n) state=present;; esac; done\n"
               "echo $state >\"$KORVA_STUB_DIR/../table\"\n");
  chmod(board_.path("/testbin/fdisk").c_str(), 0755);
  setenv("PATH", (board_.path("/testbin") + ":" + getenv("PATH")).c_str(), 1);
  DeviceManagerCommand wizard = word("WIZARD");
  wizard.mutable_new_status()->set_device_serial_number("KR77");
  wizard.mutable_new_status()->set_device_type("servo");
  std::mt19937 rng(5);
  for (int round = 0; round < 6; ++round) {
    {
      Program manager({KORVA_MANAGER_PROGRAM});
      ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
      webhub::testing::WsTestClient client;
      ASSERT_TRUE(client.connect(5400));
      client.send(wizard.SerializeAsString());
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4000));  // the random point
      kill(manager.pid(), SIGKILL);
      manager.wait(5s);
    }
    // The fdisk the manager ran, if any, went with it.
    if (board_.exists("/stub/fdisk.pid")) {
      const std::string pid = board_.read("/stub/fdisk.pid").substr(0, board_.read("/stub/fdisk.pid").find('\n'));
      EXPECT_TRUE(korva::sim::waitUntil(
          [&] {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string id, name, state;
            return !(stat >> id >> name >> state) || state == "Z";
          },
          1500ms, 5ms))
          << round;
      board_.remove("/stub/fdisk.pid");
    }
    EXPECT_EQ(board_.read("/table"), "present\n") << round;
  }
}

// With an NTP daemon that, like Debian's, runs on after reading its file, a good server is
// applied after a short check; one whose file the daemon rejects fails the save, undone.
TEST_F(ManagerEndToEnd, NtpDaemonThatRunsOnChecksTheSave) {
  networkFiles();
  board_.write("/testbin/ntpd",
               "#!/bin/sh\necho \"ntpd[7]: CONFIG: readconfig: parsing file: $3\"\n"
               "grep -n bogus \"$3\" | cut -d: -f1 | while read n; do "
               "echo \"ntpd[7]: CONFIG: line $n column 0 syntax error\" >&2; done\nexec sleep 30\n");
  chmod(board_.path("/testbin/ntpd").c_str(), 0755);
  setenv("PATH", (board_.path("/testbin") + ":" + getenv("PATH")).c_str(), 1);
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  const auto t0 = Clock::now();
  ASSERT_EQ(ask(client, save("robot_a"))->command_reply(), "SAVECONFIGDONE");
  EXPECT_LT(Clock::now() - t0, korva::sim::scaled(6s));  // four 500 ms edits and the check
  EXPECT_EQ(board_.read("/etc/ntp.conf"), "server 10.0.0.254 iburst\n");
  EXPECT_NE(calls().find("systemctl restart ntp\n"), std::string::npos);

  board_.write("/etc/ntp.conf", "bogus line\nserver 10.0.0.254 iburst\n");
  const std::vector<std::string> files = {kLaunch, kUsb0, kScript, "/etc/ntp.conf"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = board_.read(f);
  // A new server makes a new file, and the daemon's check of it finds the bad line.
  DeviceManagerCommand second = save("robot_b", "10.0.0.7");
  second.mutable_new_status()->set_network_ip_ntp_server("10.0.0.9");
  auto reply = ask(client, second);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command_reply(), "SAVECONFIGFAILED");
  for (const auto& f : files) EXPECT_EQ(board_.read(f), before[f]) << f;
  EXPECT_FALSE(board_.exists(kJournal));
}

// Commands whose values would brick the board or change it only in part answer FAILED and
// touch nothing: a device type that makes some program's names invalid with the name space in
// effect, save values of the wrong kind; LOG serves no file outside the log folder.
TEST_F(ManagerEndToEnd, CommandsThatWouldHarmTheBoardChangeNothing) {
  board_.write("/etc/secret", "root:x:0:0\n");
  fs::create_symlink(board_.path("/etc/secret"), board_.path("/opt/korva/log/secret.txt"));
  fs::create_symlink(board_.path("/etc"), board_.path("/opt/korva/log/etc.txt"));
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  client.maxMessage(64 << 20);
  ASSERT_TRUE(client.connect(5400));

  auto logs = ask(client, word("LOG"));
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->device_log_size(), 1);  // the manager's own
  for (const auto& entry : logs->device_log()) {
    EXPECT_EQ(entry.rfind(" [-]/opt/korva/log/nuv_man.txt,", 0), 0u) << entry.substr(0, 80);
  }

  const std::string launch_before = board_.read(kLaunch);
  const std::string usb0_before = board_.read(kUsb0);
  const struct {
    const char* field;
    void (DeviceManagerStatus::*set)(const std::string&);
    std::string value;
    const char* shown = nullptr;  // as the log line writes it, when not the value itself
  } wrong[] = {
      {"network_ip", &DeviceManagerStatus::set_network_ip, "1.2.3"},
      {"network_ip_mask", &DeviceManagerStatus::set_network_ip_mask, "255.0.255.0"},
      {"network_ip_mask", &DeviceManagerStatus::set_network_ip_mask, "0.0.0.0"},
      {"network_ip_gateway", &DeviceManagerStatus::set_network_ip_gateway, "-f;reboot"},
      {"network_ip_gateway", &DeviceManagerStatus::set_network_ip_gateway, "0.0.0.0"},
      {"network_ip_ntp_server", &DeviceManagerStatus::set_network_ip_ntp_server, "-c/etc/shadow"},
      {"network_ip_ntp_server", &DeviceManagerStatus::set_network_ip_ntp_server, "."},
      {"network_ip_ntp_server", &DeviceManagerStatus::set_network_ip_ntp_server, "..."},
      {"ros2_domain_id", &DeviceManagerStatus::set_ros2_domain_id, "999"},
      {"dds_mode", &DeviceManagerStatus::set_dds_mode, "rmw;x"},
      // Addresses no interface can use (the save's mask is /24, its address 10.0.0.1): the board
      // would be off its link after the reboot.
      {"network_ip", &DeviceManagerStatus::set_network_ip, "0.0.0.0"},
      {"network_ip", &DeviceManagerStatus::set_network_ip, "255.255.255.255"},
      {"network_ip", &DeviceManagerStatus::set_network_ip, "127.0.0.1"},
      {"network_ip", &DeviceManagerStatus::set_network_ip, "224.0.0.1"},
      {"network_ip", &DeviceManagerStatus::set_network_ip, "10.0.0.0"},
      {"network_ip", &DeviceManagerStatus::set_network_ip, "10.0.0.255"},
      {"network_ip_mask", &DeviceManagerStatus::set_network_ip_mask, "255.255.255.255"},
      {"network_ip_mask", &DeviceManagerStatus::set_network_ip_mask, "255.255.255.254"},
      {"network_ip_gateway", &DeviceManagerStatus::set_network_ip_gateway, "255.255.255.255"},
      {"network_ip_gateway", &DeviceManagerStatus::set_network_ip_gateway, "10.0.1.254"},
      {"network_ip_gateway", &DeviceManagerStatus::set_network_ip_gateway, "10.0.0.1"},
      {"network_ip_gateway", &DeviceManagerStatus::set_network_ip_gateway, "10.0.0.255"},
      // Choices the board has no scripts or time source for.
      {"ros2_distro", &DeviceManagerStatus::set_ros2_distro, "Foo"},
      {"ros2_distro", &DeviceManagerStatus::set_ros2_distro, std::string("hum\0ble", 7), "hum\\x00ble"},
      {"time_sync_mode", &DeviceManagerStatus::set_time_sync_mode, "GPS"},
  };
  for (const auto& c : wrong) {
    board_.write("/calls.log", "");
    DeviceManagerCommand command = save("robot_w");
    (command.mutable_new_status()->*c.set)(c.value);
    auto reply = ask(client, command);
    ASSERT_TRUE(reply) << c.field;
    EXPECT_EQ(reply->command_reply(), "SAVECONFIGFAILED") << c.field;
    EXPECT_EQ(calls(), "") << c.field;  // no tool ran
    EXPECT_EQ(board_.read(kLaunch), launch_before) << c.field;
    EXPECT_EQ(board_.read(kUsb0), usb0_before) << c.field;
    EXPECT_FALSE(board_.exists(kJournal)) << c.field;
    const std::string shown = c.shown != nullptr ? c.shown : c.value;
    EXPECT_TRUE(manager.waitFor("SAVECONFIG refused: " + std::string(c.field) + " '" + shown + "' is not", 1s))
        << c.field << " " << shown;
  }

  // A type is refused when the programs' names would be invalid with it: too long a node name,
  // a type that is no name token, or long enough beside the saved name space.
  ASSERT_EQ(ask(client, save(std::string(190, 'n')))->command_reply(), "SAVECONFIGDONE");
  const struct {
    std::string type;
    const char* reason;
  } types[] = {
      {std::string(250, 't'), "node name length should not exceed '255'"},
      {"1servo", "must not have a token that starts with a number"},
      {std::string(30, 't'), "topic length should not exceed '255U - 8U'"},
      {"ServoServo1", "service name length should not exceed '242'"},  // one letter too many
  };
  for (const auto& c : types) {
    board_.write("/calls.log", "");
    DeviceManagerCommand wizard = word("WIZARD");
    wizard.mutable_new_status()->set_device_serial_number("KR77");
    wizard.mutable_new_status()->set_device_type(c.type);
    auto reply = ask(client, wizard);
    ASSERT_TRUE(reply) << c.type;
    EXPECT_EQ(reply->command_reply(), "WIZARDFAILED") << c.type;
    EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.vmx"), "KRV42\nservo\n") << c.type;
    EXPECT_FALSE(board_.exists("/opt/korva/config/permanent/hardware.txt")) << c.type;
    EXPECT_EQ(calls(), "") << c.type;  // no fdisk, no reboot
    EXPECT_TRUE(manager.waitFor(c.reason, 1s)) << c.type;
  }
  DeviceManagerCommand wizard = word("WIZARD");
  wizard.mutable_new_status()->set_device_serial_number("KR77");
  wizard.mutable_new_status()->set_device_type("ServoServo");
  ASSERT_EQ(ask(client, wizard)->command_reply(), "WIZARDDONE");
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.vmx"), "KR77\nServoServo\n");
}

// A save that fails, whose undo cannot be written whole either (a full /etc: the old usb0 file
// is a page longer than the new one), answers FAILED, and the next start finishes the undo, not
// the save: the board comes up as it was.
TEST_F(ManagerEndToEnd, FailedSaveThatCouldNotBeUndoneIsUndoneAtTheNextStart) {
  networkFiles();
  // Three pages before the save, two after its edits.
  const std::string usb0 = "iface usb0 inet static\n  address 192.168.7.2\n  netmask 255.255.255.0\n";
  board_.write(kUsb0, usb0 + "#" + std::string(8192 - usb0.size(), 'p') + "\n");
  board_.write("/testbin/ntpd", "#!/bin/sh\necho 'ntpd[7]: CONFIG: line 1 column 0 syntax error' >&2\n");
  chmod(board_.path("/testbin/ntpd").c_str(), 0755);
  setenv("PATH", (board_.path("/testbin") + ":" + getenv("PATH")).c_str(), 1);
  const std::vector<std::string> files = {kLaunch, kUsb0, kScript, kNetwork, kFastDds, kEnvJazzy, "/etc/ntp.conf"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = board_.read(f);
  FullFolder full(board_.path("/etc"), "64k");
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  full.leavePages(2);
  {
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5400));
    auto reply = ask(client, fullSave("robot_b", "10.0.1.2", "255.255.0.0", "7", "rmw_cyclonedds_cpp"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command_reply(), "SAVECONFIGFAILED");
    ASSERT_TRUE(manager.waitFor("Save could not be undone either", 1s)) << manager.output();
    manager.signal(SIGINT);
    manager.wait(10s);
  }
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  EXPECT_NE(manager.output().find("c_name_space: id001\n"), std::string::npos);
  EXPECT_NE(manager.output().find("undone now"), std::string::npos);
  for (const auto& f : files) EXPECT_EQ(board_.read(f), before[f]) << f;
  EXPECT_FALSE(board_.exists(kJournal));
  EXPECT_FALSE(board_.exists("/opt/korva/config/current/manager/save_undo.yaml"));
}

// A first start before the network is up (no address, no default route) keeps the servers the
// NTP file has and the middleware profile's address as they are; a start with the address then
// writes it into the profile.
TEST_F(ManagerEndToEnd, StartWithoutNetworkKeepsTimeServersAndProfile) {
  const std::string debian_ntp =
      "driftfile /var/lib/ntpsec/ntp.drift\n"
      "pool 0.debian.pool.ntp.org iburst\npool 1.debian.pool.ntp.org iburst\n"
      "pool 2.debian.pool.ntp.org iburst\npool 3.debian.pool.ntp.org iburst\n"
      "restrict default kod nomodify nopeer noquery limited\n";
  board_.write("/etc/ntp.conf", debian_ntp);
  const std::string profile = "<locator><address>192.168.7.100</address></locator>\n";
  board_.write(kFastDds, profile);
  board_.write("/stub/ifconfig.out", "br0: flags=4099<UP,BROADCAST,MULTICAST>  mtu 1500\n"
                                     "        ether 02:00:00:00:00:01  txqueuelen 1000  (Ethernet)\n");
  board_.write("/stub/ip.out", "");
  {
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    EXPECT_EQ(board_.read("/etc/ntp.conf"), debian_ntp);
    EXPECT_FALSE(board_.exists("/etc/ntp.conf.bak"));
    EXPECT_EQ(board_.read(kFastDds), profile);
    EXPECT_EQ(calls().find("ntpd"), std::string::npos) << calls();
    // A board without a gateway is a healthy one: its start says so without an error.
    EXPECT_EQ(manager.output().find("Gateway change refused"), std::string::npos) << manager.output();
    EXPECT_NE(manager.output().find("No gateway: the default route is left as it is"), std::string::npos)
        << manager.output();
    manager.signal(SIGINT);
    manager.wait(10s);
  }
  board_.write("/stub/ifconfig.out",
               "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
               "        inet 192.168.7.2  netmask 255.255.255.0  broadcast 192.168.7.255\n");
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  EXPECT_EQ(board_.read(kFastDds), "<locator><address>192.168.7.2</address></locator>\n");
  EXPECT_EQ(board_.read("/etc/ntp.conf"), debian_ntp);
}

// The NTP daemon's check runs only for a file that differs from the one in use, and then can
// neither set the clock nor take a privileged port, in a network of its own where the manager
// may make one; its running to the limit is the normal case, not an error.
TEST_F(ManagerEndToEnd, NtpCheckRunsOnlyForANewFileAndActsOnNothing) {
  networkFiles();
  const std::string record = board_.path("/ntpd.record");
  board_.write("/testbin/ntpd", "#!/bin/sh\ngrep '^Cap' /proc/self/status >" + record +
                                    "\nreadlink /proc/self/ns/net >>" + record + "\nexec sleep 30\n");
  chmod(board_.path("/testbin/ntpd").c_str(), 0755);
  setenv("PATH", (board_.path("/testbin") + ":" + getenv("PATH")).c_str(), 1);
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  // The file in use names the gateway in effect already: no check at the start.
  EXPECT_FALSE(board_.exists("/ntpd.record"));
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  ASSERT_EQ(ask(client, save("robot_a"))->command_reply(), "SAVECONFIGDONE");
  EXPECT_EQ(board_.read("/etc/ntp.conf"), "server 10.0.0.254 iburst\n");
  ASSERT_TRUE(board_.exists("/ntpd.record"));
  const std::string seen = board_.read("/ntpd.record");
  // The bounding set is ours to shrink only as root; without it no_new_privs keeps them out.
  for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:", geteuid() == 0 ? "CapBnd:" : "CapAmb:"}) {
    const auto at = seen.find(set);
    ASSERT_NE(at, std::string::npos) << seen;
    const unsigned long long caps = std::stoull(seen.substr(at + std::strlen(set)), nullptr, 16);
    EXPECT_EQ(caps & (1ull << 25), 0u) << set << " holds CAP_SYS_TIME: " << seen;
    EXPECT_EQ(caps & (1ull << 10), 0u) << set << " holds CAP_NET_BIND_SERVICE: " << seen;
  }
  if (geteuid() == 0) {
    EXPECT_EQ(seen.find(fs::read_symlink("/proc/self/ns/net").string()), std::string::npos) << seen;
  }
  EXPECT_TRUE(manager.waitFor("Check ran its 2000 ms and was ended: ntpd", 1s)) << manager.output();
  EXPECT_EQ(manager.output().find("Tool ended after"), std::string::npos);
}

// A save whose undo could not be written whole leaves the undo journal; the next save finishes
// that undo before it writes anything, so the board it answers DONE for is the board the next
// start finds. A save that finds none of the addresses it should rewrite in a network file
// fails, undone.
TEST_F(ManagerEndToEnd, SaveAfterAnUnfinishedUndoStandsAtTheNextStart) {
  networkFiles();
  const std::string usb0 = "iface usb0 inet static\n  address 192.168.7.2\n  netmask 255.255.255.0\n";
  const std::string padding = "#" + std::string(8192 - usb0.size(), 'p') + "\n";
  board_.write(kUsb0, usb0 + padding);
  board_.write("/testbin/ntpd", "#!/bin/sh\necho 'ntpd[7]: CONFIG: line 1 column 0 syntax error' >&2\n");
  chmod(board_.path("/testbin/ntpd").c_str(), 0755);
  setenv("PATH", (board_.path("/testbin") + ":" + getenv("PATH")).c_str(), 1);
  FullFolder full(board_.path("/etc"), "64k");
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  full.leavePages(2);
  const std::string second_usb0 = "iface usb0 inet static\n  address 10.0.2.2\n  netmask 255.255.255.0\n" + padding;
  const std::map<std::string, std::string> second = {
      {kUsb0, second_usb0},
      {kScript, "#!/bin/sh\nifconfig usb0 10.0.2.2 netmask 255.255.255.0 up\n"},
      {kNetwork, "[Network]\nAddress=10.0.2.2/24\n"},
      {kFastDds, "<locator><address>10.0.2.2</address></locator>\n"},
      {kEnvJazzy, "export ROS_DOMAIN_ID=\"8\"\nexport RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n"},
      {"/etc/ntp.conf", "server 10.0.0.254 iburst\n"},
  };
  {
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5400));
    ASSERT_EQ(ask(client, fullSave("robot_b", "10.0.1.2", "255.255.0.0", "7", "rmw_cyclonedds_cpp"))->command_reply(),
              "SAVECONFIGFAILED");
    ASSERT_TRUE(manager.waitFor("Save could not be undone either", 1s)) << manager.output();
    // Room again, and a daemon that takes the file.
    full.makeRoom();
    board_.remove("/testbin/ntpd");
    DeviceManagerCommand robot_c = fullSave("robot_c", "10.0.2.2", "255.255.255.0", "8", "rmw_fastrtps_cpp");
    robot_c.mutable_new_status()->set_network_ip_gateway("10.0.2.254");
    ASSERT_EQ(ask(client, robot_c)->command_reply(), "SAVECONFIGDONE");
    EXPECT_TRUE(manager.waitFor("A save that failed is undone now, before the next change", 1s));
    for (const auto& [file, text] : second) EXPECT_EQ(board_.read(file), text) << file;
    EXPECT_FALSE(board_.exists("/opt/korva/config/current/manager/save_undo.yaml"));
    manager.signal(SIGINT);
    manager.wait(10s);
  }
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  EXPECT_NE(manager.output().find("c_name_space: robot_c\n"), std::string::npos) << manager.output();
  EXPECT_EQ(manager.output().find("undone now"), std::string::npos);
  for (const auto& [file, text] : second) EXPECT_EQ(board_.read(file), text) << file;

  // The interface file was edited by hand: it holds none of the addresses the manager knows.
  const std::string edited = "iface usb0 inet static\n  address 10.9.9.9\n  netmask 255.255.255.0\n";
  board_.write(kUsb0, edited);
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  DeviceManagerCommand robot_d = fullSave("robot_d", "10.0.3.3", "255.255.255.0", "9", "rmw_fastrtps_cpp");
  robot_d.mutable_new_status()->set_network_ip_gateway("10.0.3.254");
  ASSERT_EQ(ask(client, robot_d)->command_reply(), "SAVECONFIGFAILED");
  EXPECT_TRUE(manager.waitFor("Could not change /etc/network/interfaces.d/usb0: its address line holds none", 1s));
  EXPECT_EQ(board_.read(kUsb0), edited);
  for (const auto& [file, text] : second) {
    if (file != kUsb0) {
      EXPECT_EQ(board_.read(file), text) << file;
    }
  }
  EXPECT_EQ(YAML::LoadFile(board_.path(kLaunch))["node"]["name_space"].as<std::string>(), "robot_c");
}

// A save cut short is replayed at the next start as a live save goes: when the NTP daemon
// rejects its configuration, none of it stays, now or at any later start.
TEST_F(ManagerEndToEnd, ReplayedSaveThatTheNtpDaemonRejectsIsUndoneWhole) {
  networkFiles();
  board_.write("/testbin/ntpd", "#!/bin/sh\necho 'ntpd[7]: CONFIG: line 1 column 0 syntax error' >&2\n");
  chmod(board_.path("/testbin/ntpd").c_str(), 0755);
  setenv("PATH", (board_.path("/testbin") + ":" + getenv("PATH")).c_str(), 1);
  const std::vector<std::string> files = {kLaunch, kUsb0, kScript, kNetwork, kFastDds, kEnvJazzy, "/etc/ntp.conf"};
  std::map<std::string, std::string> before;
  // Cut short after its journal: the journal holds the files as they are.
  std::string text = journal() + "before:\n";
  for (const auto& f : files) {
    before[f] = board_.read(f);
    text += "  " + f + ": " +
            YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(before[f].data()), before[f].size()) + "\n";
  }
  text += "  /opt/korva/script/env_humble.sh: ~\n  /etc/ntp.conf.bak: ~\n  /etc/ntp.conf.tmp: ~\n";
  board_.write(kJournal, text);
  for (int start = 0; start < 2; ++start) {
    Program manager({KORVA_MANAGER_PROGRAM});
    ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
    if (start == 0) {
      EXPECT_NE(manager.output().find("The save cut short cannot be finished: the NTP daemon rejects"),
                std::string::npos)
          << manager.output();
    }
    for (const auto& f : files) EXPECT_EQ(board_.read(f), before[f]) << start << ": " << f;
    for (const char* gone : {kJournal, "/opt/korva/config/current/manager/save_undo.yaml", "/etc/ntp.conf.bak",
                             "/etc/ntp.conf.tmp"}) {
      EXPECT_FALSE(board_.exists(gone)) << start << ": " << gone;
    }
    webhub::testing::WsTestClient client;
    ASSERT_TRUE(client.connect(5400));
    EXPECT_EQ(ask(client, word("STATUS"))->ros_name_space(), "id001") << start;
    manager.signal(SIGINT);
    manager.wait(10s);
  }
}

// WIZARD writes both identity files or neither: with room for one of them only, it answers
// FAILED, the board keeps its type, and nothing of the attempt is left beside the files.
TEST_F(ManagerEndToEnd, WizardThatCannotWriteBothIdentityFilesChangesNeither) {
  const std::string permanent = board_.path("/opt/korva/config/permanent");
  FullFolder full(permanent, "64k");
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  full.leavePages(1);  // one file of the new identity (a page), not two
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  DeviceManagerCommand wizard = word("WIZARD");
  const std::string serial(4000, 'S');
  wizard.mutable_new_status()->set_device_serial_number(serial);
  wizard.mutable_new_status()->set_device_type("imu");
  board_.write("/calls.log", "");
  ASSERT_EQ(ask(client, wizard)->command_reply(), "WIZARDFAILED");
  EXPECT_TRUE(manager.waitFor("the identity files are as they were", 1s));
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.vmx"), "KRV42\nservo\n");
  EXPECT_FALSE(board_.exists("/opt/korva/config/permanent/hardware.txt"));
  EXPECT_EQ(calls(), "");  // no fdisk, no reboot
  for (const auto& e : fs::directory_iterator(permanent)) {
    EXPECT_EQ(e.path().filename().string().find(".korva-"), std::string::npos) << e.path();
  }
  // With room, both are written, over the old file and as a new one.
  full.makeRoom();
  ASSERT_EQ(ask(client, wizard)->command_reply(), "WIZARDDONE") << manager.output();
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.vmx"), serial + "\nimu\n");
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/hardware.txt"), serial + "\nimu\n");
}

// A request answered FAILED changed nothing, so it restarts nothing: a parameter reset whose
// copy does not fit, a manager parameter set whose file cannot be written (rolled back).
TEST_F(ManagerEndToEnd, RequestsAnsweredFailedRestartNoUnit) {
  board_.write("/opt/korva/config/current/servo/launch_param_servo.yaml", "user: 1\n");
  FullFolder full(board_.path("/opt/korva/config/current"), "1m");
  if (!full.mounted()) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  Program manager({KORVA_MANAGER_PROGRAM});
  ASSERT_TRUE(manager.waitFor(kReady, 20s)) << manager.output();
  webhub::testing::WsTestClient client;
  ASSERT_TRUE(client.connect(5400));
  board_.write("/calls.log", "");
  EXPECT_EQ(ask(client, word("NUVPARAM"))->command_reply(), "NUVPARAMFAILED");
  EXPECT_TRUE(manager.waitFor("Param reset failed", 1s));
  EXPECT_EQ(board_.read("/opt/korva/config/current/servo/launch_param_servo.yaml"), "user: 1\n");
  EXPECT_EQ(calls(), "");

  const std::string params_before = board_.read(kParams);
  Program set({KORVA_ROS2_TOOL, "param", "set", kNode, "enable_app", "false"});
  set.wait(20s);
  EXPECT_NE(set.output().find("Setting parameter failed"), std::string::npos) << set.output();
  // The reload comes after the set call, and finds the values it had.
  EXPECT_TRUE(manager.waitFor("Parameter reload: no value changed, no unit restarted", 10s)) << manager.output();
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(board_.read(kParams), params_before);
  EXPECT_NE(tool({"param", "get", kNode, "enable_app"}).find("Boolean value is: True"), std::string::npos);
}
