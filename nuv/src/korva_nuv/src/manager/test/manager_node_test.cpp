// The manager node on a fixture board with recording stubs: the system files its settings edit,
// the NTP rewrite and its check, and the SD-card and swap steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <korva/sim/board_root.hpp>
#include <korva/sim/ros_up.hpp>

#include "MANNode.hpp"

using namespace std::chrono_literals;
using korva::sim::BoardRoot;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const char* const kUsb0 =
    "auto usb0\niface usb0 inet static\n  address 192.168.7.2\n  netmask 255.255.255.0\n"
    "  # not ours: 192.168.7.20 and 192.168.7.2.1\n";
const char* const kScript = "#!/bin/sh\nifconfig usb0 192.168.7.2 netmask 255.255.255.0 up\n";
const char* const kNetwork = "[Match]\nName=usb0\n[Network]\nAddress=192.168.7.2/24\nDNS=192.168.7.240\n";
const char* const kFastDds = "<locator><address>192.168.7.100</address></locator>\n";
const char* const kEnv = "export ROS_DOMAIN_ID=\"0\"\nexport RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n";
// Two server lines and a pool line stand among unrelated directives: the rewrite has to drop the
// sources of time and keep the drift file and the restrict line.
const char* const kNtp =
    "driftfile /var/lib/ntp/ntp.drift\nserver 192.168.7.200 iburst\npool 0.debian.pool.ntp.org iburst\n"
    "restrict default kod\nserver 192.168.7.201\n";

// Each test gets its own board root. The node is not built in SetUp, so a test can still replace
// files or tools before calling start().
class ManagerNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as a std::string copy, because the pointer from getenv may no longer be valid once PATH
    // is set again.
    old_path_ = getenv("PATH");
    // Test-local tools first, then the recording stubs.
    setenv("PATH", (board_.path("/testbin") + ":" + KORVA_STUBS_BIN + ":" + old_path_).c_str(), 1);
    // These variables are inherited by the programs the node runs, which is how the stubs find
    // their canned output and the shared call log.
    setenv("KORVA_STUB_DIR", board_.path("/stub").c_str(), 1);
    setenv("KORVA_STUB_LOG", board_.path("/calls.log").c_str(), 1);
    board_.mkdir("/testbin");
    board_.write("/stub/ifconfig.out",
                 "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                 "        inet 192.168.7.2  netmask 255.255.255.0  broadcast 192.168.7.255\n");
    board_.write("/stub/ip.out", "default via 192.168.7.200 dev br0\n");
    board_.write("/opt/korva/config/permanent/hardware.vmx", "KRV42\nservo\n");
    board_.write("/proc/cpuinfo", "Serial\t\t: 00000000c0ffee42\n");
    board_.write("/opt/korva/config/current/manager/launch_config_manager.yaml",
                 "node:\n  mode: 0\n  name_space: default\n  frame_id: base_link\n  device_ip_gateway: \"\"\n"
                 "  ros2_distro: humble\n  time_sync_mode: NTP\n");
    // The parameters come from the configuration tree instead of a literal. If the file cannot be
    // opened, nothing fails here: the board just gets an empty file.
    std::ifstream params(std::string(KORVA_CONFIG_TREE) +
                         "/opt/korva/config/current/manager/launch_param_manager.yaml");
    std::stringstream text;
    text << params.rdbuf();
    board_.write("/opt/korva/config/current/manager/launch_param_manager.yaml", text.str());
    board_.write("/opt/korva/firmware_version.vmx", "1.0.0\n");
    board_.write("/opt/korva/version.vmx", "3.4.0\n");
    // The ### is the place for the firmware version: with 1.0.0 in firmware_version.vmx, the
    // banner ends in "firmware 1.0.0" after the start.
    board_.write("/etc/motd", "Korva board, firmware ###\n");
    board_.write("/etc/network/interfaces.d/usb0", kUsb0);
    board_.write("/sbin/stm32_usbotg_eth_config.sh", kScript);
    // The executable mode is set explicitly so that a save which replaces the file and loses its
    // mode is noticed.
    chmod(board_.path("/sbin/stm32_usbotg_eth_config.sh").c_str(), 0755);
    board_.write("/lib/systemd/network/53-usb-otg.network", kNetwork);
    board_.write("/opt/korva/config/current/dds/fastdds.xml", kFastDds);
    board_.write("/opt/korva/script/env_humble.sh", kEnv);
    board_.write("/opt/korva/script/env_jazzy.sh", kEnv);
    board_.write("/etc/ntp.conf", kNtp);
    board_.mkdir("/opt/korva/log");
  }
  void TearDown() override {
    // The node goes first, while PATH and the stub variables still hold, so that anything it runs
    // while shutting down reaches the stubs and not the host's tools.
    manager_.reset();
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KORVA_STUB_DIR");
    unsetenv("KORVA_STUB_LOG");
  }

  // Call this after the board files are arranged, since the start already reads and edits them.
  // The reference is valid until TearDown or another start().
  MANNode& start() {
    manager_ = std::make_unique<MANNode>("/opt/korva/config/current/", "nuv_man");
    return *manager_;
  }
  // A tool of this test: a shell script first on PATH.
  void tool(const std::string& name, const std::string& body) {
    // Writing the same name again replaces the tool, so a test can change a program's behaviour
    // between two calls on one node.
    board_.write("/testbin/" + name, "#!/bin/sh\n" + body + "\n");
    chmod(board_.path("/testbin/" + name).c_str(), 0755);
  }
  // The log grows through the whole test, the start included, unless the test empties it. No log
  // yet counts as no calls.
  std::string calls() { return board_.exists("/calls.log") ? board_.read("/calls.log") : ""; }
  // The mask removes the file type bits, so a regular file with 0100755 gives 0755. If stat fails,
  // the zeroed struct gives 0.
  mode_t mode(const std::string& system_path) {
    struct stat st {};
    stat(board_.path(system_path).c_str(), &st);
    return st.st_mode & 07777;
  }

  // Declared before manager_, so the board's files outlive the node even without the reset in
  // TearDown.
  BoardRoot board_;
  std::string old_path_;
  std::unique_ptr<MANNode> manager_;
};

}  // namespace

TEST_F(ManagerNode, SaveEditsTheSystemFilesWholeValuesOnly) {
  MANNode& m = start();
  // The start put the current address into the factory profile and the firmware into the banner.
  EXPECT_EQ(board_.read("/opt/korva/config/current/dds/fastdds.xml"),
            "<locator><address>192.168.7.2</address></locator>\n");
  EXPECT_EQ(board_.read("/etc/motd"), "Korva board, firmware 1.0.0\n");
  // ... and the NTP configuration holds only the server in effect.
  const std::string ntp_at_start =
      "driftfile /var/lib/ntp/ntp.drift\nrestrict default kod\nserver 192.168.7.200 iburst\n";
  EXPECT_EQ(board_.read("/etc/ntp.conf"), ntp_at_start);
  {
    // The lock covers the fields and also the call to writeSystemValues. As std::mutex is not
    // recursive, that method and the cmd methods called under it below must not lock board_lock
    // themselves.
    std::lock_guard<std::mutex> lock(m.board_lock);
    EXPECT_EQ(m.current_ip, "192.168.7.2");
    EXPECT_EQ(m.current_ip_mask, "255.255.255.0");
    EXPECT_EQ(m.current_ip_gateway, "192.168.7.200");
    // The stubbed gateway and the first server in kNtp are the same address, so this check alone
    // does not tell which of them the value came from.
    EXPECT_EQ(m.current_ntp_server, "192.168.7.200");
    // The two current values are set to what the environment scripts hold, so 42 and
    // rmw_cyclonedds_cpp are real changes.
    m.current_domain_id = "0";
    m.current_dds_mode = "rmw_fastrtps_cpp";
    m.writeSystemValues("10.0.0.1", "255.255.0.0", "10.0.0.254", " 10.0.0.5\t", "42", "rmw_cyclonedds_cpp", "humble",
                        "PTP");
  }
  EXPECT_EQ(board_.read("/etc/network/interfaces.d/usb0"),
            "auto usb0\niface usb0 inet static\n  address 10.0.0.1\n  netmask 255.255.0.0\n"
            "  # not ours: 192.168.7.20 and 192.168.7.2.1\n");
  EXPECT_EQ(board_.read("/sbin/stm32_usbotg_eth_config.sh"),
            "#!/bin/sh\nifconfig usb0 10.0.0.1 netmask 255.255.0.0 up\n");
  EXPECT_EQ(mode("/sbin/stm32_usbotg_eth_config.sh"), 0755u);
  EXPECT_EQ(board_.read("/lib/systemd/network/53-usb-otg.network"),
            "[Match]\nName=usb0\n[Network]\nAddress=10.0.0.1/16\nDNS=192.168.7.240\n");
  EXPECT_EQ(board_.read("/opt/korva/config/current/dds/fastdds.xml"),
            "<locator><address>10.0.0.1</address></locator>\n");
  EXPECT_EQ(board_.read("/opt/korva/script/env_humble.sh"),
            "export ROS_DOMAIN_ID=\"42\"\nexport RMW_IMPLEMENTATION=\"rmw_cyclonedds_cpp\"\n");
  // The save named humble, so the script of the other distribution keeps its text.
  EXPECT_EQ(board_.read("/opt/korva/script/env_jazzy.sh"), kEnv);
  EXPECT_EQ(board_.read("/etc/ntp.conf"),
            "driftfile /var/lib/ntp/ntp.drift\nrestrict default kod\nserver 10.0.0.5 iburst\n");
  // The backup is the file as it stood just before this save, which is the result of the rewrite
  // at start and not the original kNtp.
  EXPECT_EQ(board_.read("/etc/ntp.conf.bak"), ntp_at_start);
  EXPECT_FALSE(board_.exists("/etc/ntp.conf.tmp"));
  const std::string log = calls();
  // The old default route has to go first, as adding a second one like it is refused by the
  // kernel.
  EXPECT_NE(log.find("ip route delete default\nip route add default via 10.0.0.254\n"), std::string::npos) << log;
  // The daemon is given the candidate under its temporary name, and the restart follows directly
  // after that check.
  EXPECT_NE(log.find("ntpd -n -c " + board_.path("/etc/ntp.conf.tmp") + "\nsystemctl restart ntp\n"),
            std::string::npos)
      << log;
  {
    std::lock_guard<std::mutex> lock(m.board_lock);
    EXPECT_EQ(m.device_ip, "10.0.0.1");
    // PTP is stored, yet on this br0 board the NTP file was still rewritten and ntp restarted. The
    // Ethernet case is in the last test.
    EXPECT_EQ(m.time_sync_mode, "PTP");
    // Values of the wrong kind: each step refuses alone, nothing is touched, the values are kept.
    m.current_distro = "jazzy";
    m.writeSystemValues("10.0.0.300", "255.0.255.0", "gw; reboot", "-c/x", "233", "Rmw-X", "jazzy", "NTP");
    EXPECT_EQ(m.device_ip, "10.0.0.300");
    EXPECT_EQ(m.ros2_domain_id, "233");
  }
  EXPECT_EQ(board_.read("/etc/network/interfaces.d/usb0").find("10.0.0.300"), std::string::npos);
  EXPECT_EQ(board_.read("/opt/korva/script/env_jazzy.sh"), kEnv);
  EXPECT_EQ(calls().find("gw; reboot"), std::string::npos);
  EXPECT_EQ(calls().find("-c/x"), std::string::npos);
}

TEST_F(ManagerNode, NtpCandidateIsCheckedBeforeItIsApplied) {
  MANNode& m = start();
  const std::string before = board_.read("/etc/ntp.conf");
  std::lock_guard<std::mutex> lock(m.board_lock);
  // Like Debian's ntpd, the daemon runs on until the limit; its output decides. An error on
  // its standard output, a configuration error on its standard error (ntpsec's form), or no
  // daemon at all: nothing applied.
  const struct {
    // The script that plays ntpd. With exec, sleep takes over the shell's process, so ending that
    // process leaves no child behind. The last entry contains the word "error" and is still valid,
    // so a search for that word alone would refuse a good configuration.
    const char* body;
    // Expected both as the return value and as whether the new server reaches ntp.conf.
    bool valid;
  } cases[] = {
      {"echo 'configuration error in line 3'", false},
      {"echo 'ntpd[7]: CONFIG: line 3 column 0 syntax error' >&2; exec sleep 20", false},
      {"exit 127", false},
      {"echo 'ntpd[7]: INIT: ntpd ntpsec-1.2.2: Starting'; exec sleep 20", true},
      {"echo 'ntpd[7]: statistics directory /var/log/ntpsec/ does not exist, error No such file' >&2; exec sleep 20",
       true},
  };
  // Shortened so that the scripts sleeping for 20 s are cut off quickly.
  m.ntp_check_limit = 300ms;
  for (const auto& c : cases) {
    board_.write("/etc/ntp.conf", before);
    tool("ntpd", c.body);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m.cmdSetIPNTPServer("10.0.0.1"), c.valid) << c.body;
    // Far above the 300 ms limit but far below the 20 s sleep, so it fails if the check waits for
    // the daemon to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.body;
    EXPECT_EQ(board_.read("/etc/ntp.conf").find("server 10.0.0.1 iburst") != std::string::npos, c.valid) << c.body;
  }
  board_.write("/etc/ntp.conf", before);
  // This ntpd reports no error, which ties the refusal to the blank inside the host name. Blanks
  // around a name are trimmed, as the first test shows.
  tool("ntpd", "exit 0");
  EXPECT_FALSE(m.cmdSetIPNTPServer("bad host"));
  // No server of the user's (no gateway either): the distribution's servers stay, byte for
  // byte, and the daemon is neither checked nor restarted.
  const std::string debian = "driftfile /var/lib/ntpsec/ntp.drift\npool 0.debian.pool.ntp.org iburst\n"
                             "pool 1.debian.pool.ntp.org iburst\nrestrict default kod\n";
  board_.write("/etc/ntp.conf", debian);
  // The valid cases above may have left a backup. Without removing it, its absence below would
  // prove nothing.
  board_.remove("/etc/ntp.conf.bak");
  board_.write("/calls.log", "");
  EXPECT_TRUE(m.cmdSetIPNTPServer(" "));
  EXPECT_EQ(board_.read("/etc/ntp.conf"), debian);
  EXPECT_FALSE(board_.exists("/etc/ntp.conf.bak"));
  EXPECT_EQ(calls(), "");
  // With only pool lines in the file there is no server to report, and the gateway is given
  // instead.
  EXPECT_EQ(m.cmdGetCurrentNTPServer(), m.current_ip_gateway);
}

TEST_F(ManagerNode, SdCardExpansionAndSwapSteps) {
  const std::string listing =
      "Device          Start      End  Sectors  Size Type\n"
      "/dev/mmcblk0p5  10274   272417   262144  128M Linux filesystem\n"
      "/dev/mmcblk0p6 272418 62333918 62061501 29.6G Linux filesystem\n";
  // The fdisk tool below prints this table on every run. It takes the first character of its input
  // as the step, so a dialogue starting with "p" looks for fdisk.p.* files and one starting with
  // "d" for fdisk.d.*.
  board_.write("/stub/fdisk.listing", listing);
  // Records each dialogue; prints the table, then fdisk.<first command>.out; exits with
  // fdisk.<first command>.status or fdisk.status.
  tool("fdisk", "echo \"fdisk $*\" >>\"$KORVA_STUB_DIR/fdisk.dialogues\"; input=$(cat)\n"
                "printf '%s\\n' \"$input\" >>\"$KORVA_STUB_DIR/fdisk.dialogues\"; step=${input%%\"${input#?}\"}\n"
                "cat \"$KORVA_STUB_DIR/fdisk.listing\"; cat \"$KORVA_STUB_DIR/fdisk.$step.out\" 2>/dev/null\n"
                "rc=$(cat \"$KORVA_STUB_DIR/fdisk.$step.status\" 2>/dev/null || cat \"$KORVA_STUB_DIR/fdisk.status\" 2>/dev/null)\n"
                "exit \"${rc:-0}\"");
  MANNode& m = start();
  std::lock_guard<std::mutex> lock(m.board_lock);
  // The start alone must not begin the expansion: the step file appears only after a call with
  // true.
  EXPECT_FALSE(board_.exists("/opt/korva/config/permanent/disk.vmx"));

  EXPECT_TRUE(m.cmdExpandSDCARD(true));
  const std::string card = board_.path("/dev/mmcblk0");
  // Delete and create in one dialogue, so that partition 6 is never left deleted.
  const std::string recreate = "fdisk " + card + "\nd\n6\nn\np\n6\n272418\n\n\nw\n";
  // The table is first read in a separate dialogue with p, because the start sector is needed to
  // write the second one.
  EXPECT_EQ(board_.read("/stub/fdisk.dialogues"), "fdisk " + card + "\np\n" + recreate);
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/disk.vmx"), "1\n");

  // No partition 6 (the wizard goes on), or fdisk failing (it stops): nothing deleted, the step
  // file as it was.
  board_.write("/stub/fdisk.dialogues", "");
  // Cuts the table just before the row of partition 6, so partition 5 is the last one listed.
  board_.write("/stub/fdisk.listing", listing.substr(0, listing.find("/dev/mmcblk0p6")));
  EXPECT_TRUE(m.cmdExpandSDCARD(true));
  EXPECT_EQ(board_.read("/stub/fdisk.dialogues"), "fdisk " + card + "\np\n");
  board_.write("/stub/fdisk.listing", listing);
  // There is no fdisk.p.status, so the general status applies and already the reading of the table
  // fails.
  board_.write("/stub/fdisk.status", "1");
  board_.write("/opt/korva/config/permanent/disk.vmx", "2\n");
  EXPECT_FALSE(m.cmdExpandSDCARD(true));
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/disk.vmx"), "2\n");
  // A table written while the kernel keeps the old one (status 1, "altered") goes on; another
  // failure stops before the step file.
  board_.write("/stub/fdisk.dialogues", "");
  // The general status returns to 0 so that reading succeeds, while fdisk.d.status takes
  // precedence for the dialogue that writes.
  board_.write("/stub/fdisk.status", "0");
  board_.write("/stub/fdisk.d.status", "1");
  board_.write("/stub/fdisk.d.out", "The partition table has been altered.\nRe-reading the partition table failed.\n");
  EXPECT_TRUE(m.cmdExpandSDCARD(true));
  EXPECT_EQ(board_.read("/stub/fdisk.dialogues"), "fdisk " + card + "\np\n" + recreate);
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/disk.vmx"), "1\n");
  // The "altered" text is still in fdisk.d.out, so that message does not excuse a status other
  // than 1.
  board_.write("/stub/fdisk.d.status", "4");
  board_.write("/opt/korva/config/permanent/disk.vmx", "2\n");
  EXPECT_FALSE(m.cmdExpandSDCARD(true));
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/disk.vmx"), "2\n");
  // Set by hand, as the failed run left 2: 1 means the partition is rewritten and the file system
  // still has to grow.
  board_.write("/opt/korva/config/permanent/disk.vmx", "1\n");

  // Next start: the file system grows, nothing more.
  m.cmdExpandSDCARD(false);
  EXPECT_NE(calls().find("resize2fs " + board_.path("/dev/mmcblk0p6")), std::string::npos);
  // The log covers the whole test so far, so no earlier call has created swap either.
  EXPECT_EQ(calls().find("fallocate"), std::string::npos);
  EXPECT_EQ(board_.read("/opt/korva/config/permanent/disk.vmx"), "2\n");

  // The one after: swap file, once in the table even when the step runs again.
  board_.write("/swapfile", "");
  // The last line has no newline on purpose. Appending without adding one first would join the
  // swap entry to the root entry and spoil both.
  board_.write("/etc/fstab", "/dev/root / ext4 defaults 0 1");
  m.cmdExpandSDCARD(false);
  m.cmdExpandSDCARD(false);
  EXPECT_EQ(board_.read("/etc/fstab"), "/dev/root / ext4 defaults 0 1\n/swapfile swap swap defaults 0 0\n");
  // Swap holds memory contents of all processes, so only the owner may read it.
  EXPECT_EQ(mode("/swapfile"), 0600u);
  const std::string swap = board_.path("/swapfile");
  // The order matters: the space must exist before mkswap writes its header, and swapon needs that
  // header.
  EXPECT_NE(calls().find("fallocate -l 1G " + swap + "\nmkswap " + swap + "\nswapon " + swap), std::string::npos);

  // Swap already on: nothing.
  board_.write("/stub/swapon.out", "Filename Type Size Used Priority\n/swapfile file 1048572 0 -2\n");
  board_.write("/calls.log", "");
  m.cmdExpandSDCARD(false);
  // Only the query ran: an active swap file must not be allocated or formatted again.
  EXPECT_EQ(calls(), "swapon -s\n");
}

// The demo's unit runner in the systemctl stub: a unit with a script runs, one without is only
// recorded.
TEST(UnitRunner, StartsRestartsAndStopsUnitScripts) {
  BoardRoot board;
  // Through exec the sleep keeps the shell's process number, so the number in the pid file is that
  // of the process to be stopped.
  board.write("/sim/units/korva-nuv-servo.service", "#!/bin/sh\necho started\nexec sleep 30\n");
  chmod(board.path("/sim/units/korva-nuv-servo.service").c_str(), 0755);
  setenv("KORVA_STUB_LOG", board.path("/calls.log").c_str(), 1);
  setenv("KORVA_UNIT_LOGS", board.path("/logs").c_str(), 1);
  // The stub is called by its full path, since this test has no fixture to put it on PATH.
  auto systemctl = [](const std::string& verb, const std::string& unit) {
    return korva_manager::runProgram({std::string(KORVA_STUBS_BIN) + "/systemctl", verb, unit}, "", 10s);
  };
  // Gives -1 when there is no pid file, which the ASSERT_GT below turns into a failure.
  auto pid = [&] {
    return board.exists("/sim/run/korva-nuv-servo.service.pid")
               ? std::stoi(board.read("/sim/run/korva-nuv-servo.service.pid"))
               : -1;
  };
  // In "1234 (sleep) S 1 ..." the state letter stands two characters after the last closing
  // bracket; searching from the end copes with brackets in the name. A vanished process gives an
  // empty line. A zombie, Z, counts as dead because it has ended and only waits to be reaped.
  auto alive = [](int p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string s;
    std::getline(stat, s);
    return !s.empty() && s.substr(s.rfind(')') + 2, 1) != "Z";
  };

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(systemctl("restart", "korva-nuv-servo.service").status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the caller is not held
  const int first = pid();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(systemctl("start", "korva-nuv-servo.service").status, 0);
  EXPECT_EQ(pid(), first);  // already running
  EXPECT_EQ(systemctl("restart", "korva-nuv-servo.service").status, 0);
  const int second = pid();
  EXPECT_NE(second, first);
  // The old process is already gone when restart returns, so two instances do not overlap
  // afterwards.
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(systemctl("stop", "korva-nuv-servo.service").status, 0);
  EXPECT_FALSE(alive(second));
  EXPECT_FALSE(board.exists("/sim/run/korva-nuv-servo.service.pid"));
  EXPECT_EQ(systemctl("restart", "korva-app-loader.service").status, 0);
  EXPECT_FALSE(board.exists("/sim/run/korva-app-loader.service.pid"));
  // Two lines for two restarts: the start on a running unit launched nothing, and the second
  // launch appended to the log.
  EXPECT_EQ(board.read("/logs/korva-nuv-servo.log"), "started\nstarted\n");
  EXPECT_EQ(board.read("/calls.log"),
            "systemctl restart korva-nuv-servo.service\nsystemctl start korva-nuv-servo.service\n"
            "systemctl restart korva-nuv-servo.service\nsystemctl stop korva-nuv-servo.service\n"
            "systemctl restart korva-app-loader.service\n");
  unsetenv("KORVA_STUB_LOG");
  unsetenv("KORVA_UNIT_LOGS");
}

// The Ethernet board with time synchronisation PTP: the NTP daemon is stopped and PTP started;
// the NTP configuration is not checked or rewritten.
TEST_F(ManagerNode, PtpOnlyOnTheEthernetBoard) {
  // Replaces the fixture's br0 output before the node is built, as the interface is determined
  // during the start.
  board_.write("/stub/ifconfig.out",
               "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
               "        inet 192.168.7.2  netmask 255.255.255.0  broadcast 192.168.7.255\n");
  board_.write("/opt/korva/config/current/manager/launch_config_manager.yaml",
               "node:\n  mode: 0\n  name_space: default\n  frame_id: base_link\n  time_sync_mode: PTP\n");
  MANNode& m = start();
  EXPECT_EQ(KorvaROS2Node::interface_type, "k4-max");
  const std::string log = calls();
  // NTP stops before PTP starts, so that the two do not both steer the clock.
  EXPECT_NE(log.find("systemctl stop ntp\nsystemctl start korva-ptp.service\n"), std::string::npos) << log;
  // The line "systemctl stop ntp" does not match this search, so only a run of the daemon itself
  // would fail it.
  EXPECT_EQ(log.find("ntpd"), std::string::npos) << log;
  // Both servers and the pool line are still there, whereas the start on the br0 board reduces
  // them to one server.
  EXPECT_EQ(board_.read("/etc/ntp.conf"), kNtp);
  std::lock_guard<std::mutex> lock(m.board_lock);
  EXPECT_EQ(m.interface_name, "eth0");
  EXPECT_EQ(m.current_ip, "192.168.7.2");
}
