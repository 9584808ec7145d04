// The node on a fixture board: what its first diagnostic status holds when readers fail, and
// when they read a board in trouble.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/wait.hpp>

#include "SYSNode.hpp"

using namespace std::chrono_literals;
using diagnostic_msgs::msg::DiagnosticStatus;
using korva::sim::BoardRoot;

namespace {

const std::string kConfig = "/opt/korva/config/current/";
const std::vector<std::string> kKeys = {
    "CPU usage",  "Memory usage",    "Disk usage", "Disk available", "Disk all",         "Network RX",    "Network TX",
    "CPU Temperature", "Uptime", "Serial number", "Firmware version", "Patch version", "Network IP"};

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

class SystemNode : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path_).c_str(), 1);
    setenv("KORVA_STUB_DIR", board_.path("/stub").c_str(), 1);
    board_.write("/opt/korva/config/permanent/hardware.vmx", "KRV42\nZRW\n");
    board_.write("/proc/cpuinfo", "processor : 0\nSerial\t\t: 00000000c0ffee42\n");
    board_.write(kConfig + "manager/launch_config_manager.yaml",
                 "node:\n  mode: 3\n  name_space: default\n  frame_id: base_link\n");
    board_.write(kConfig + "zrw/launch_param_system.yaml",
                 "p1:\n  name: frequency\n  description: d\n  type: int\n  value: 2\n  min: 1\n  max: 100\n");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KORVA_STUB_DIR");
  }

  // Starts the node and returns its first status, or nothing within the time-out.
  std::optional<DiagnosticStatus> firstStatus() {
    auto listener = std::make_shared<rclcpp::Node>("system_test_listener");
    std::mutex m;
    std::condition_variable cv;
    std::deque<DiagnosticStatus> got;
    auto sub = listener->create_subscription<DiagnosticStatus>(
        "/korva/zrw/id001/status", rclcpp::QoS(10).reliable(), [&](const DiagnosticStatus& s) {
          std::lock_guard<std::mutex> lock(m);
          got.push_back(s);
          cv.notify_all();
        });
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(listener);
    std::thread spin([&] { executor.spin(); });

    const auto start = std::chrono::steady_clock::now();
    node_ = std::make_unique<SYSNode>(kConfig, "nuv_sys");
    std::optional<DiagnosticStatus> first;
    {
      std::unique_lock<std::mutex> lock(m);
      if (cv.wait_for(lock, 5s, [&] { return !got.empty(); })) first = got.front();
    }
    // Nothing goes out before the metrics loop's first cycle, about a second after start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    executor.cancel();
    spin.join();
    return first;
  }

  std::string value(const DiagnosticStatus& s, const std::string& key) {
    for (const auto& kv : s.values) {
      if (kv.key == key) return kv.value;
    }
    return "<missing>";
  }

  static bool digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  }

  BoardRoot board_;
  std::string old_path_;
  std::unique_ptr<SYSNode> node_;
};

}  // namespace

// No proc files, no thermal zone, no LEDs, no version files, no home folder: all 13 keys still
// come, in order, with the failed readers' values empty.
TEST_F(SystemNode, FailingReadersKeepKeysInOrder) {
  auto s = firstStatus();
  ASSERT_TRUE(s);
  std::vector<std::string> keys;
  for (const auto& kv : s->values) keys.push_back(kv.key);
  EXPECT_EQ(keys, kKeys);
  for (const char* empty : {"CPU usage", "Memory usage", "Network RX", "Network TX", "CPU Temperature", "Uptime",
                            "Firmware version", "Patch version"}) {
    EXPECT_EQ(value(*s, empty), "") << empty;
  }
  EXPECT_TRUE(digits(value(*s, "Disk all"))) << value(*s, "Disk all");
  EXPECT_TRUE(digits(value(*s, "Disk available")));
  EXPECT_TRUE(digits(value(*s, "Disk usage")));
  EXPECT_EQ(value(*s, "Serial number"), "00000000c0ffee42");
  EXPECT_EQ(value(*s, "Network IP"), "127.0.0.1");  // no eth0: br0
  EXPECT_EQ(s->name, "id001");
  EXPECT_EQ(s->hardware_id, "00000000c0ffee42");
  EXPECT_EQ(s->level, 0);
  EXPECT_EQ(s->message, "ok");
  EXPECT_EQ(node_->board_interface, "br0");
  EXPECT_EQ(node_->p_frequency, 2);
  EXPECT_EQ(node_->mode, 3);
}

// System files that are not what the kernel writes: oversize ones and more memory available than
// there is. Each is a failed reading (an empty value), none an alarm.
TEST_F(SystemNode, OddSystemFilesAreFailedReadings) {
  board_.write("/proc/meminfo", "MemTotal:       1000 kB\nMemAvailable:   5000 kB\n");
  const std::string huge(2 << 20, '7');
  board_.write("/proc/uptime", huge);
  board_.write("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n" + huge);
  auto s = firstStatus();
  ASSERT_TRUE(s);
  for (const char* empty : {"Memory usage", "Uptime", "CPU usage"}) EXPECT_EQ(value(*s, empty), "") << empty;
  EXPECT_EQ(s->level, 0);
  EXPECT_EQ(s->message, "ok");
}

// Readers that fail on every one of 50 cycles a second (no proc files, no thermal zone): each
// spell is written when it starts, not once a cycle.
TEST_F(SystemNode, FailingReadersAreNotWrittenEveryCycle) {
  board_.write(kConfig + "zrw/launch_param_system.yaml",
               "p1:\n  name: frequency\n  description: d\n  type: int\n  value: 50\n  min: 1\n  max: 100\n");
  auto listener = std::make_shared<rclcpp::Node>("system_flood_listener");
  std::atomic<int> statuses{0};
  auto sub = listener->create_subscription<DiagnosticStatus>("/korva/zrw/id001/status", rclcpp::QoS(10).reliable(),
                                                             [&](const DiagnosticStatus&) { ++statuses; });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(listener);
  std::thread spin([&] { executor.spin(); });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  node_ = std::make_unique<SYSNode>(kConfig, "nuv_sys");
  const bool cycled = korva::sim::waitUntil([&] { return statuses >= 60; }, 20s);
  node_.reset();
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  executor.cancel();
  spin.join();
  ASSERT_TRUE(cycled) << statuses << out;
  // Each line goes to standard error and to the log.
  for (const char* line : {"Error opening /proc/uptime", "ERROR average response: "}) {
    const size_t n = korva::sim::occurrences(out, line);
    EXPECT_GE(n, 1u) << line << out;
    EXPECT_LE(n, 3u) << line << out;
  }
}

namespace {

// A board file as the case has it: its content, a link to the machine's own file of that path
// (a kernel file that changes), or removed when it has neither.
struct BoardFile {
  const char* path;
  const char* content;
  bool real = false;
};

struct OddFileCase {
  const char* name;
  std::vector<BoardFile> at_start;
  // Written once a status has shown `key` with a value, when there are any.
  std::vector<BoardFile> later;
  const char* key;
  std::string expected;  // the key's value from then on; "" is not available
};

void PrintTo(const OddFileCase& c, std::ostream* os) { *os << c.name; }

const char* const kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
    "colls carrier compressed\n"
    "   br0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n";

const OddFileCase kOddFiles[] = {
    {"MeminfoWithoutAvailable", {{"/proc/meminfo", "MemTotal:       1000000 kB\nMemFree:          10000 kB\n"}}, {},
     "Memory usage", ""},
    {"MeminfoCountNotANumber",
     {{"/proc/meminfo", "MemTotal:       1000000 kB\nMemAvailable:   500000junk kB\n"}}, {}, "Memory usage", ""},
    {"UptimeOutOfRange", {{"/proc/uptime", "1e30 1e30\n"}}, {}, "Uptime", ""},
    {"UptimeNotANumber", {{"/proc/uptime", "12345x.67 100.00\n"}}, {}, "Uptime", ""},
    {"NetworkTableGone", {{"/proc/net/dev", kNetDev}}, {{"/proc/net/dev", nullptr}}, "Network RX", ""},
    {"NetworkCounterNotANumber",
     {{"/proc/net/dev", kNetDev}},
     {{"/proc/net/dev", "Inter-|\n face |\n   br0: 1000junk 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"}}, "Network RX", ""},
    {"TemperatureNotANumber", {{"/sys/class/thermal/thermal_zone0/temp", "48250junk\n"}}, {}, "CPU Temperature", ""},
    {"MeminfoKeyTwice",
     {{"/proc/meminfo", "MemTotal:       1000000 kB\nMemAvailable:   500000 kB\nMemAvailable:     2500 kB\n"}}, {},
     "Memory usage", ""},
    {"UptimeNoBoardHas", {{"/proc/uptime", "9223372036854775807.00 100.00\n"}}, {}, "Uptime", ""},
    {"NetworkTableEmpty", {{"/proc/net/dev", kNetDev}}, {{"/proc/net/dev", ""}}, "Network RX", ""},
    {"NetworkTableHeaderOnly",
     {{"/proc/net/dev", kNetDev}},
     {{"/proc/net/dev", "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"}}, "Network TX", ""},
    {"NetworkInterfaceGone",
     {{"/proc/net/dev", kNetDev}},
     {{"/proc/net/dev", "Inter-|\n face |\n    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"}}, "Network RX", ""},
    {"CpuStatEmpty", {{"/proc/stat", nullptr, true}}, {{"/proc/stat", ""}}, "CPU usage", ""},
    {"CpuStatBinary", {{"/proc/stat", nullptr, true}}, {{"/proc/stat", "\x7f" "ELF\x02\x01\x01\xff\xfe\x03"}},
     "CPU usage", ""},
    {"CpuStatWithoutCpuLine", {{"/proc/stat", nullptr, true}}, {{"/proc/stat", "intr 12345 0 0\nctxt 999\n"}},
     "CPU usage", ""},
    {"CpuStatGarbled", {{"/proc/stat", nullptr, true}}, {{"/proc/stat", "cpu  12x 0 1o0 800\ncpu0 1 2\n"}},
     "CPU usage", ""},
    {"TemperatureNoBoardHas", {{"/sys/class/thermal/thermal_zone0/temp", "99999999\n"}}, {}, "CPU Temperature", ""},
    {"TemperatureNotANumberKeepsTheLast",
     {{"/sys/class/thermal/thermal_zone0/temp", "47000\n"}},
     {{"/sys/class/thermal/thermal_zone0/temp", "48250junk\n"}}, "CPU Temperature", std::to_string(47000 * 0.001f)},
};

class SystemOddFiles : public SystemNode, public ::testing::WithParamInterface<OddFileCase> {};

}  // namespace

// System files the program cannot read as the kernel writes them: the value is published as not
// available (the temperature keeps its last one), never a number made up from the file, and
// raises no alarm.
TEST_P(SystemOddFiles, AreNotAvailableAndRaiseNoAlarm) {
  const OddFileCase& c = GetParam();
  auto apply = [&](const std::vector<BoardFile>& files) {
    for (const auto& f : files) {
      board_.remove(f.path);  // never written through a link to the machine's own file
      if (f.real) board_.symlink(f.path, f.path);
      else if (f.content) board_.write(f.path, f.content);
    }
  };
  apply(c.at_start);
  auto listener = std::make_shared<rclcpp::Node>("system_odd_listener");
  std::mutex m;
  std::vector<DiagnosticStatus> got;
  auto sub = listener->create_subscription<DiagnosticStatus>(
      "/korva/zrw/id001/status", rclcpp::QoS(10).reliable(), [&](const DiagnosticStatus& s) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(s);
      });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(listener);
  std::thread spin([&] { executor.spin(); });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got.size();
  };
  auto last = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got.back();
  };
  node_ = std::make_unique<SYSNode>(kConfig, "nuv_sys");
  ASSERT_TRUE(korva::sim::waitUntil([&] { return count() >= 1; }, 5s));
  if (!c.later.empty()) {
    ASSERT_TRUE(korva::sim::waitUntil([&] { return !value(last(), c.key).empty(); }, 5s)) << c.key;
    apply(c.later);
  }
  // A few cycles (two a second) and a safety check after the file was read.
  const size_t from = count();
  ASSERT_TRUE(korva::sim::waitUntil([&] { return count() >= from + 4; }, 10s));
  const DiagnosticStatus s = last();
  node_.reset();
  executor.cancel();
  spin.join();
  EXPECT_EQ(value(s, c.key), c.expected) << c.key;
  EXPECT_EQ(s.level, 0) << s.message;
  EXPECT_EQ(s.message, "ok");
}

INSTANTIATE_TEST_SUITE_P(Board, SystemOddFiles, ::testing::ValuesIn(kOddFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A hot board short of memory, on eth0: readings, verdict, LEDs off and the hardware uuid.
TEST_F(SystemNode, HotBoardOnEth0) {
  board_.write("/stub/ifconfig.out",
               "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
               "        inet 127.0.0.7  netmask 255.255.255.0  broadcast 127.0.0.255\n");
  board_.write("/proc/uptime", "90061.53 100.00\n");
  board_.write("/proc/meminfo", "MemTotal:       1000000 kB\nMemFree: 10000 kB\nMemAvailable:     30000 kB\n");
  board_.write("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  board_.write("/proc/net/dev",
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
               "colls carrier compressed\n"
               "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
               "    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n");
  board_.write("/sys/class/thermal/thermal_zone0/temp", "90000\n");
  board_.write("/sys/class/leds/led-nuv/brightness", "255");
  board_.write("/sys/class/leds/led-user/brightness", "255");
  board_.write("/opt/korva/version.vmx", "3.4.1\nsecond line\n");
  board_.write("/opt/korva/firmware_version.vmx", "fw-7\n");
  board_.write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  board_.mkdir("/home/korva");

  auto s = firstStatus();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->values.size(), kKeys.size());
  EXPECT_EQ(value(*s, "Uptime"), "1 days, 1 hours, 1 minutes, 1 seconds");
  const std::string temperature = value(*s, "CPU Temperature");  // millidegrees scaled in float
  EXPECT_NEAR(std::stof(temperature), 90.0f, 1e-3f) << temperature;
  EXPECT_EQ(temperature.size() - temperature.find('.'), 7u) << temperature;  // six decimals
  EXPECT_EQ(value(*s, "Memory usage"), "97.000000");
  EXPECT_TRUE(digits(value(*s, "Network RX"))) << value(*s, "Network RX");
  EXPECT_TRUE(digits(value(*s, "Network TX")));
  EXPECT_EQ(value(*s, "Network IP"), "127.0.0.7");
  EXPECT_EQ(value(*s, "Patch version"), "3.4.1");
  EXPECT_EQ(value(*s, "Firmware version"), "fw-7");
  EXPECT_EQ(node_->board_interface, "eth0");
  EXPECT_EQ(board_.read("/sys/class/leds/led-nuv/brightness"), "0");
  EXPECT_EQ(board_.read("/sys/class/leds/led-user/brightness"), "0");
  EXPECT_EQ(board_.read("/home/korva/.korva/hw_uuid").size(), 32u);

  // The first verdicts precede the first readings; within a second the check has caught up.
  std::this_thread::sleep_for(1200ms);
  auto listener = std::make_shared<rclcpp::Node>("system_test_listener2");
  std::promise<DiagnosticStatus> next;
  bool set = false;
  auto sub = listener->create_subscription<DiagnosticStatus>(
      "/korva/zrw/id001/status", rclcpp::QoS(10).reliable(), [&](const DiagnosticStatus& st) {
        if (!set) next.set_value(st);
        set = true;
      });
  auto future = next.get_future();
  ASSERT_EQ(rclcpp::spin_until_future_complete(listener, future, 5s), rclcpp::FutureReturnCode::SUCCESS);
  const auto later = future.get();
  EXPECT_EQ(later.level, 2);
  EXPECT_EQ(later.message, "high temperature, over 85 Celsius,device memory over 95%,");
}
