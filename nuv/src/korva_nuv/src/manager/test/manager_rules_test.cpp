// The manager's rules: value kinds, fdisk listings, text edits, the log reply and the unit
// tables of every device type.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ManagerRules.hpp"

using namespace korva_manager;

// Each row pairs one predicate with texts it must accept and texts it must refuse. Blank input is
// a rule of its own: only the NTP server and the serial text may be empty, every other kind
// refuses "".
TEST(ManagerRules, ValueKindsNamesAndMasks) {
  struct Case {
    const char* kind;
    std::function<bool(const std::string&)> test;
    std::vector<std::string> good, bad;
  };
  const std::vector<Case> cases = {
      {"ipv4", isIPv4, {"192.168.7.100", "0.0.0.0", "255.255.255.255"},
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.x", " 1.2.3.4", "01.2.3.4", "1..2.3", "-1.2.3.4"}},
      {"netmask", isNetmask, {"255.255.255.0", "255.255.0.0", "255.255.255.128", "0.0.0.0", "255.255.255.255"},
       {"255.0.255.0", "255.255.255.1", "", "24"}},
      {"ntp server", isNtpServer, {"", "10.0.0.1", "ntp.example.org", "time-1", "ntp.example.org."},
       {"-c/etc/x", "a b", "srv;reboot", "host\niburst", ".", "...", "a..b", ".a", "a.."}},
      {"domain id", isDomainId, {"0", "42", "232"}, {"", "233", "-1", "1a", "0x1", "1000"}},
      {"rmw", isRmwName, {"rmw_fastrtps_cpp", "rmw_cyclonedds_cpp"}, {"", "Rmw", "rmw-x", "rmw x", "a\"b"}},
      {"time", isTimeText, {"2026-12-15 13:00:00", "13:00"}, {"", "1 2; x", "-2026", "now", "2026-12-15T13:00"}},
      {"name token", isNameToken, {"default", "robot_1", "id001", "base_link"},
       {"", "robot-1", "1robot", "a/b", "name space", "x\"y"}},
      {"device word", isDeviceWord, {"servo", "IMU", "servo2"}, {"", "my servo", "../etc", "imu\n"}},
      {"serial", isSerialText, {"", "ABCD", "x y"}, {"AB\nCD", "AB\rCD"}},
  };
  for (const auto& c : cases) {
    // All rows share this line, so the message carries the kind and the value; the quotes make an
    // empty text or a leading blank visible.
    for (const auto& v : c.good) EXPECT_TRUE(c.test(v)) << c.kind << ": '" << v << "'";
    for (const auto& v : c.bad) EXPECT_FALSE(c.test(v)) << c.kind << ": '" << v << "'";
  }

  const std::pair<const char*, int> masks[] = {{"255.255.255.0", 24}, {"255.255.0.0", 16}, {"255.255.255.128", 25},
                                              {"", 0},            {"255.255.255.255", 32}, {"0.0.0.0", 0}};
  for (const auto& [mask, bits] : masks) EXPECT_EQ(convertMaskToCIDR(mask), bits) << mask;
}

TEST(ManagerRules, StartSectorFromFdiskListings) {
  // The listing stops at p5, so each case below appends its own p6 line, or none.
  const std::string head =
      "Disk /dev/mmcblk0: 29.72 GiB, 31914983424 bytes, 62333952 sectors\n"
      "Device          Start      End  Sectors  Size Type\n"
      "/dev/mmcblk0p1     34      545      512  256K Linux filesystem\n"
      "/dev/mmcblk0p5  10274   272417   262144  128M Linux filesystem\n";
  // The start is the first number after the p6 name, with any run of blanks or tabs between. A
  // line that ends right after the number is refused, and 99999999999 does not fit a 32-bit int
  // (at most 2147483647); both give -1, as a missing partition does.
  const std::pair<std::string, int> cases[] = {
      {head + "/dev/mmcblk0p6 272418 62333918 62061501 29.6G Linux filesystem\n", 272418},
      {head + "/dev/mmcblk0p6\t\t 9000\t 10000 1000 1M Linux\n", 9000},
      {head, -1},                                                        // five partitions
      {head + "/dev/mmcblk0p6272418 62333918 1\n", -1},                  // no blank after the name
      {head + "/dev/mmcblk0p6 272418\n", -1},                           // nothing after the number
      {head + "/dev/mmcblk0p60 5 6 7\n/dev/mmcblk0p6 77 88 99\n", 77},  // p60 is not p6
      {head + "/dev/mmcblk0p6 99999999999 1 1\n", -1},                  // too large for an int
      {"", -1},
  };
  for (const auto& [listing, sector] : cases) EXPECT_EQ(GetStartSector(listing), sector) << listing;
}

TEST(ManagerRules, EditsReplaceWholeValuesOnly) {
  // No call can report -1 as a count, so a replace function that fails to set n shows up in the
  // first check.
  int n = -1;
  EXPECT_EQ(replaceWhole("address 10.0.0.1\naddress 10.0.0.10\ngw 110.0.0.1 10.0.0.1.5 10.0.0.1.\n", "10.0.0.1",
                         "192.168.7.2", &n),
            "address 192.168.7.2\naddress 10.0.0.10\ngw 110.0.0.1 10.0.0.1.5 192.168.7.2.\n");
  EXPECT_EQ(n, 2);
  // The digit before "/24" does not block the match here, since the searched text itself begins
  // with a slash; "/240" still stays because a digit follows.
  EXPECT_EQ(replaceWhole("Address=192.168.7.2/24\nX=/240\n", "/24", "/16", &n), "Address=192.168.7.2/16\nX=/240\n");
  EXPECT_EQ(n, 1);
  // An empty search text would match at every position, so it has to change nothing and count 0.
  EXPECT_EQ(replaceWhole("abc", "", "x", &n), "abc");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(replaceAll("Welcome ### (###)", "###", "1.0.0", &n), "Welcome 1.0.0 (1.0.0)");
  EXPECT_EQ(n, 2);

  const std::string script =
      "export ROS_DOMAIN_ID=\"0\"\nexport XROS_DOMAIN_ID=\"5\"\nexport RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n";
  // XROS_DOMAIN_ID ends with the searched name, and must keep its "5": the name has to match as a
  // whole word, not as a tail.
  EXPECT_EQ(replaceQuotedValue(script, "ROS_DOMAIN_ID", "42", &n),
            "export ROS_DOMAIN_ID=\"42\"\nexport XROS_DOMAIN_ID=\"5\"\n"
            "export RMW_IMPLEMENTATION=\"rmw_fastrtps_cpp\"\n");
  EXPECT_EQ(n, 1);
  // Whatever it holds now: a second change before a restart lands too.
  EXPECT_EQ(replaceQuotedValue("ROS_DOMAIN_ID=\"42\"\n", "ROS_DOMAIN_ID", "7", &n), "ROS_DOMAIN_ID=\"7\"\n");
  // The closing quote must be on the same line. Taking the one on the next line would swallow the
  // line break and whatever lies between, so the text stays as it is and the count is 0.
  EXPECT_EQ(replaceQuotedValue("ROS_DOMAIN_ID=\"unterminated\n\"", "ROS_DOMAIN_ID", "7", &n),
            "ROS_DOMAIN_ID=\"unterminated\n\"");
  EXPECT_EQ(n, 0);
}

TEST(ManagerRules, NtpRewriteAndServerLine) {
  const std::string conf =
      "driftfile /var/lib/ntp/ntp.drift\n"
      "server 10.9.9.9 iburst\n"
      "pool 0.debian.pool.ntp.org iburst\n"
      "restrict default kod\n"
      "server 10.8.8.8\n"
      "pool 1.debian.pool.ntp.org iburst\n"
      "servers-are-not-server-lines yes\n";
  const std::string kept = "driftfile /var/lib/ntp/ntp.drift\nrestrict default kod\nservers-are-not-server-lines yes\n";
  // Both server and both pool lines go, the other lines keep their order, and the one new line is
  // added at the end. The last line of the input stays because "server" is only the beginning of
  // its first word.
  EXPECT_EQ(ntpCandidate(conf, "10.0.0.1"), kept + "server 10.0.0.1 iburst\n");
  EXPECT_EQ(ntpCandidate(conf, ""), conf);  // no server of the user's: the file keeps its own
  // The first server line wins over the later 10.8.8.8.
  EXPECT_EQ(ntpServerOf(conf), "10.9.9.9");
  // Thirty characters end inside the driftfile line, so no server line is left. The answer is then
  // nullopt, not an empty name.
  EXPECT_EQ(ntpServerOf(kept.substr(0, 30)), std::nullopt);
}

TEST(ManagerRules, IfconfigFieldsAndLogEntries) {
  const std::string br0 =
      "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 192.168.7.2  netmask 255.255.255.0  broadcast 192.168.7.255\n"
      "        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n";
  // Fields count from 0 and runs of blanks separate them, leading ones ignored: inet is 0, the
  // address 1, the word netmask 2 and the mask 3. Only the line containing "netmask" is read, so
  // the inet6 line adds nothing.
  EXPECT_EQ(fieldsOfLines(br0, "netmask", 1, ':'), "192.168.7.2");
  EXPECT_EQ(fieldsOfLines(br0, "netmask", 3, ':'), "255.255.255.0");
  EXPECT_EQ(fieldsOfLines("default via 192.168.7.200 dev br0\n10.0.0.0/8 dev x\ndefault via 10.0.0.1 dev y\n",
                          "default", 2),
            "192.168.7.200\n10.0.0.1");
  EXPECT_EQ(fieldsOfLines("", "default", 2), "");

  // Line breaks turn into commas so that the whole log fits one entry. A final newline adds no
  // empty item, so "a\nb\n" and "a\nb" end alike, and an empty log leaves the path without a
  // comma.
  EXPECT_EQ(logEntry("/opt/korva/log/nuv_man.txt", "a\nb\n"), " [-]/opt/korva/log/nuv_man.txt,a,b");
  EXPECT_EQ(logEntry("/p.txt", "a\nb"), " [-]/p.txt,a,b");
  EXPECT_EQ(logEntry("/p.txt", ""), " [-]/p.txt");
}

namespace {
// "restart unit" / "stop unit" / "wait N" / "log text" lines of a plan.
std::vector<std::string> script(const UnitPlan& plan) {
  std::vector<std::string> lines;
  for (const auto& s : plan.steps) {
    lines.push_back(s.verb + " " + s.unit);
    // Within a step the wait comes after the unit command and before the log text. Steps with no
    // wait or no log add no line for it, so the expected lists below show only what a plan really
    // asks for.
    if (s.wait_ms > 0) lines.push_back("wait " + std::to_string(s.wait_ms));
    if (!s.log.empty()) lines.push_back("log " + s.log);
  }
  if (!plan.closing.empty()) lines.push_back("log " + plan.closing);
  return lines;
}
}  // namespace

TEST(ManagerRules, UnitTablesOfEveryDeviceType) {
  // A default Switches has everything on; the camera plan below shows it by restarting the imu,
  // watchdog, camera and app units.
  const Switches on{};
  const Switches off{false, false, false, false};
  const std::string wd_on = "restart korva-config-usb-watchdog.service";
  const std::string wd_off = "stop korva-config-usb-watchdog.service";
  const std::string app_stop = "stop korva-app-loader.service";
  // Builds the plan shape shared by the types in rows: their own units first and without a log
  // line, then the watchdog, which alone follows a switch, then the app loader, which is stopped
  // either way.
  auto simple = [&](const std::string& type, const std::vector<std::string>& own, const std::string& closing,
                    bool watchdog) {
    std::vector<std::string> lines;
    for (const auto& u : own) lines.push_back("restart " + u);
    lines.push_back(watchdog ? wd_on : wd_off);
    lines.push_back(watchdog ? "log usb-watchdog restarted" : "log usb-watchdog stopped");
    lines.push_back(app_stop);
    lines.push_back("log app stopped");
    lines.push_back("log " + closing);
    (void)type;
    return lines;
  };
  struct Row {
    std::string type;
    std::vector<std::string> own;  // units restarted whatever the switches say
    std::string closing;
    std::vector<std::string> standby;
    std::string standby_log;
  };
  const std::string app = "korva-app-loader.service";
  // Order counts, as whole lists are compared: sonar restarts its own unit before the imu, jfz the
  // other way round. The standby list is not derived from the restart list: sonar and zrw leave
  // out the imu, and jfz leaves out the app loader.
  const std::vector<Row> rows = {
      {"servo", {"korva-nuv-servo.service"}, "Servo services restarted", {"korva-nuv-servo.service", app},
       "Servo services updated"},
      {"servo2", {"korva-nuv-servo2.service"}, "Servo2 services restarted", {"korva-nuv-servo2.service", app},
       "Servo2 services updated"},
      {"sonar", {"korva-nuv-sonar.service", "korva-nuv-imu.service"}, "Sonar services restarted",
       {"korva-nuv-sonar.service", app}, "Sonar services updated"},
      {"w4k", {"korva-nuv-w4k.service"}, "W4K services restarted", {"korva-nuv-w4k.service", app},
       "W4K services updated"},
      {"zrw", {"korva-nuv-zrw.service", "korva-nuv-imu.service"}, "ZRW services restarted",
       {"korva-nuv-zrw.service", app}, "ZRW services updated"},
      {"k8", {"korva-nuv-k8.service"}, "K8 services restarted", {"korva-nuv-k8.service", app}, "K8 services updated"},
      {"radar", {"korva-nuv-radar.service"}, "Radar services restarted", {"korva-nuv-radar.service", app},
       "Radar services updated"},
      {"jfz", {"korva-nuv-imu.service", "korva-nuv-jfz.service"}, "Tarnex services restarted",
       {"korva-nuv-imu.service", "korva-nuv-jfz.service"}, "Tarnex services updated"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(script(restartPlan(r.type, on)), simple(r.type, r.own, r.closing, true)) << r.type;
    EXPECT_EQ(script(restartPlan(r.type, off)), simple(r.type, r.own, r.closing, false)) << r.type;
    const auto standby = standbyRow(r.type);
    // Must be an ASSERT, because the next lines dereference the optional; a missing row ends the
    // whole test here.
    ASSERT_TRUE(standby) << r.type;
    EXPECT_EQ(standby->units, r.standby) << r.type;
    EXPECT_EQ(standby->log, r.standby_log);
  }

  // Unlike in the rows above, the imu unit follows its own switch and logs its result, while the
  // app loader is stopped even with all switches on.
  const std::vector<std::string> imu_on = {"restart korva-nuv-imu.service", "log nuv imu restarted", wd_on,
                                           "log usb-watchdog restarted", app_stop, "log app stopped",
                                           "log IMU services restarted"};
  EXPECT_EQ(script(restartPlan("imu", on)), imu_on);
  EXPECT_EQ(script(restartPlan("imu", off)),
            (std::vector<std::string>{"stop korva-nuv-imu.service", "log nuv imu stopped", wd_off,
                                      "log usb-watchdog stopped", app_stop, "log app stopped",
                                      "log IMU services restarted"}));
  // The camera unit is restarted twice with 2000 ms between, and logged once, after the second.
  // This is the one type here whose app loader follows its switch.
  EXPECT_EQ(script(restartPlan("camera", on)),
            (std::vector<std::string>{"restart korva-nuv-imu.service", "log nuv imu restarted", wd_on,
                                      "log usb-watchdog restarted", "restart korva-nuv-camera.service", "wait 2000",
                                      "restart korva-nuv-camera.service", "log nuv camera restarted",
                                      "restart korva-app-loader.service", "log app restarted",
                                      "log Camera services restarted"}));
  // Switched off, the camera needs a single stop and no wait.
  EXPECT_EQ(script(restartPlan("camera", off)),
            (std::vector<std::string>{"stop korva-nuv-imu.service", "log nuv imu stopped", wd_off,
                                      "log usb-watchdog stopped", "stop korva-nuv-camera.service",
                                      "log nuv camera stopped", app_stop, "log app stopped",
                                      "log Camera services restarted"}));
  EXPECT_EQ(standbyRow("imu")->units, (std::vector<std::string>{"korva-nuv-imu.service", app}));
  EXPECT_EQ(standbyRow("camera")->units,
            (std::vector<std::string>{"korva-nuv-imu.service", "korva-nuv-camera.service", app}));
  EXPECT_EQ(standbyRow("camera")->log, "Camera services updated");

  // A type without units gets an empty plan and no standby row, so callers must test the optional
  // before using it.
  for (const char* type : {"manager", "system", "unknown", ""}) {
    EXPECT_TRUE(restartPlan(type, on).steps.empty()) << type;
    EXPECT_EQ(restartPlan(type, on).closing, "") << type;
    EXPECT_FALSE(standbyRow(type)) << type;
  }
}

TEST(ManagerRules, Base64IsDecodedStrictly) {
  // A last group holding one byte takes two padding signs, one holding two bytes takes one.
  const std::pair<const char*, const char*> good[] = {{"", ""}, {"QUJD", "ABC"}, {"QQ==", "A"}, {"QUI=", "AB"}};
  for (const auto& [text, bytes] : good) EXPECT_EQ(decodeBase64(text), std::string(bytes)) << text;
  // Strict means one spelling per byte string. "QR==" would also give "A", but R is 010001 and its
  // low four bits, which must be zero, are 0001; the B in "QUJDRB==" fails likewise. The others
  // have misplaced or surplus padding, a length that is no multiple of four, or a blank or
  // newline.
  for (const char* bad : {"=QUJD=", "QU=D", "=QUJ", "QUJDRB==", "QR==", "QUJ", "QUJD\n", "QU JD", "QUJD===="}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST(ManagerRules, AddressesOnAddressLines) {
  EXPECT_EQ(addressesOnAddressLines("iface usb0 inet static\n  address 10.0.0.1\n  netmask 255.255.255.0\n"
                                    "  gateway 10.0.0.254\n"),
            std::vector<std::string>{"10.0.0.1"});
  // The mask on the same ifconfig line looks like an address too, yet only the interface's own
  // address is returned.
  EXPECT_EQ(addressesOnAddressLines("#!/bin/sh\nifconfig usb0 10.0.0.2 netmask 255.255.255.0 up\n"),
            std::vector<std::string>{"10.0.0.2"});
  // The prefix length is cut off, and the Gateway line does not count as an address line.
  EXPECT_EQ(addressesOnAddressLines("[Network]\nAddress=10.0.0.3/24\nGateway=10.0.0.254\n"),
            std::vector<std::string>{"10.0.0.3"});
  // What stands between the tags must be a valid address, so "x" is dropped.
  EXPECT_EQ(addressesOnAddressLines("<locator><address>10.0.0.4</address></locator><address>x</address>\n"),
            std::vector<std::string>{"10.0.0.4"});
  EXPECT_TRUE(addressesOnAddressLines("server 10.0.0.254 iburst\n").empty());
}

// A route's destination and a gateway are no mask of the interface.
TEST(ManagerRules, MasksOnAddressLines) {
  EXPECT_EQ(masksOnMaskLines("iface usb0 inet static\n  address 10.0.0.1\n  netmask 255.255.0.0\n"),
            std::vector<std::string>{"255.255.0.0"});
  EXPECT_EQ(masksOnMaskLines("#!/bin/sh\nifconfig usb0 10.0.0.2 netmask 255.255.255.128 up\n"),
            std::vector<std::string>{"255.255.255.128"});
  EXPECT_EQ(masksOnMaskLines("[Network]\nAddress=10.0.0.3/20\n[Route]\nGateway=10.0.0.254\nDestination=0.0.0.0/0\n"),
            std::vector<std::string>{"255.255.240.0"});
  // A prefix above 32 and a mask with a gap are left out, not rounded to something near.
  EXPECT_TRUE(masksOnMaskLines("Address=10.0.0.3/33\nnetmask 255.0.255.0\n").empty());
}
