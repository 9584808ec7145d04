// No file a program reads or writes at start keeps a board from starting: the real programs in a
// board root whose log folder is mounted read-only, whose parameter files give read errors or are
// folders, and whose start-up files are FIFOs or far larger than any valid one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <WsTestClient.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/read_only_folder.hpp>
#include <korva/sim/wait.hpp>
#include <yaml-cpp/yaml.h>

#include "../imu/test/imu_board.hpp"
#include "Main.pb.h"

using namespace std::chrono_literals;
using korva::sim::BoardRoot;
using korva::sim::Program;
using korva::sim::waitUntil;

namespace {

const std::string kCurrent = "/opt/korva/config/current/";
const std::string kPermanent = "/opt/korva/config/permanent/";
const char* const kServoBoard =
    "devices:\n"
    "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
    "  - kind: servo_plant\n    latency_us: 100\n    angle: 0.5\n";

struct ProgramOf {
  const char* program;
  const char* board;    // device type
  const char* devices;  // the simulated board
  const char* ready;    // the last line of its start
  const char* log;      // its log file
};

const ProgramOf kManager{KORVA_MANAGER_PROGRAM, "servo", "devices: []\n", "NUV Manager Ready. NUV Version: 3.4.0",
                         "/opt/korva/log/nuv_man.txt"};
const ProgramOf kServo{KORVA_SERVO_PROGRAM, "servo", kServoBoard,
                       "NUV Servo Ready. NUV Version [Silent / Timer / Break / Real-Time]: 3.4.0",
                       "/opt/korva/log/nuv_srv.txt"};
const ProgramOf kSystem{KORVA_SYSTEM_PROGRAM, "k8", "devices: []\n", "NUV System Ready. NUV Version: 3.4.0",
                        "/opt/korva/log/nuv_sys.txt"};
const ProgramOf kK8{KORVA_K8_PROGRAM, "k8", "devices:\n  - kind: can\n", "NUV K8 Ready. NUV Version: 3.4.0",
                    "/opt/korva/log/nuv_k8.txt"};
const ProgramOf kW4k{KORVA_W4K_PROGRAM, "w4k", "devices: []\n", "NUV W4K Ready. NUV Version: 3.4.0",
                     "/opt/korva/log/nuv_w4k.txt"};
const ProgramOf kImu{KORVA_IMU_PROGRAM, "imu", nullptr, "NUV RT IMU Ready. NUV Version: 3.4.0",
                     "/opt/korva/log/nuv_imu.txt"};

// A board of the program's type with its simulated devices and the recording stubs.
void layBoard(const BoardRoot& board, const ProgramOf& p) {
  korva::sim::layDeviceBoard(board, p.board, KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
  board.write("/sim/board.yaml", p.devices ? std::string(p.devices) : imuBoardYaml());
  board.mkdir("/sim/stub");
  board.symlink("/usr/sbin", KORVA_STUBS_BIN);
  board.write("/stub/ifconfig.out",
              "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
              "        inet 192.168.7.2  netmask 255.255.255.0  broadcast 192.168.7.255\n");
  setenv("KORVA_STUB_DIR", board.path(p.devices ? "/stub" : "/sim/stub").c_str(), 1);
  setenv("KORVA_STUB_SUDO_RUN", "1", 1);
}

// The manager's STATUS on its browser port.
bool managerAnswersStatus() {
  webhub::testing::WsTestClient client;
  if (!waitUntil([&] { return client.connect(5400); }, 10s)) return false;
  DeviceManagerCommand command;
  command.set_command("STATUS");
  std::string bytes;
  command.SerializeToString(&bytes);
  client.send(bytes);
  const auto frame = client.next(15s);
  DeviceManagerStatus status;
  return frame && !frame->text && status.ParseFromString(frame->data);
}

void stop(Program& program) {
  program.signal(SIGTERM);
  EXPECT_NE(program.wait(30s), -1) << "still running: " << program.output();
}

// Runs the ros2 tool to its end; its output.
std::string tool(const std::vector<std::string>& args) {
  std::vector<std::string> command{KORVA_ROS2_TOOL};
  command.insert(command.end(), args.begin(), args.end());
  Program t(command);
  t.wait(30s);
  return t.output();
}

// What stands in place of a file: a read error (the board simulator's fault), a folder, a FIFO or
// a file far beyond any valid one.
enum class Damage { ReadError, Folder, Fifo, Huge };
const char* named(Damage d) {
  switch (d) {
    case Damage::ReadError: return "a read error";
    case Damage::Folder: return "a folder";
    case Damage::Fifo: return "a FIFO";
    case Damage::Huge: return "many megabytes";
  }
  return "";
}
const char* why(Damage d) {
  switch (d) {
    case Damage::ReadError: return ": cannot be read: Input/output error";
    case Damage::Folder: return ": is a folder, not a file";
    case Damage::Fifo: return ": is not a regular file";
    case Damage::Huge: return ": is larger than any valid file";
  }
  return "";
}
void damage(const BoardRoot& board, const std::string& file, Damage d) {
  switch (d) {
    case Damage::ReadError: board.write("/sim/faults", file + " fail\n"); break;
    case Damage::Folder:
      board.remove(file);
      board.mkdir(file + "/inside");
      break;
    case Damage::Fifo:
      board.remove(file);
      board.mkfifo(file);
      break;
    case Damage::Huge: board.write(file, "#" + std::string(5 << 20, '#')); break;
  }
}

}  // namespace

// The card remounted read-only after an error: every program starts without its log file, says so
// once, and works (the manager answers STATUS); with and without an earlier run's log.
TEST(StartFiles, ReadOnlyLogFolderStartsEveryProgram) {
  for (const ProgramOf* p : {&kManager, &kServo, &kW4k}) {
    for (const bool earlier_log : {false, true}) {
      SCOPED_TRACE(std::string(p->program) + (earlier_log ? " with an earlier log" : " without a log"));
      BoardRoot board;
      layBoard(board, *p);
      if (earlier_log) board.write(p->log, "the last run\n");
      korva::sim::ReadOnlyFolder read_only(board.path("/opt/korva/log"));
      if (!read_only.mounted()) GTEST_SKIP() << "no mount namespace here";
      Program program(korva::sim::boardCommand({p->program}));
      ASSERT_TRUE(program.waitFor(p->ready, 30s)) << program.output();
      const std::string told = std::string("Log file ") + p->log +
                               (earlier_log ? " cannot be rotated" : " cannot be opened") +
                               ": Read-only file system; running without it until the next rotation";
      EXPECT_EQ(korva::sim::occurrences(program.output(), told), 1u) << program.output();
      if (p == &kManager) {
        EXPECT_TRUE(managerAnswersStatus());
      }
      stop(program);
    }
  }
}

// A parameter file that gives a read error, or a folder in its place, is set aside and the
// program starts on its built-in values with one line saying so.
TEST(StartFiles, UnreadableParameterFileIsSetAsideAndTheProgramStarts) {
  struct Case {
    const ProgramOf* program;
    std::string file;
    bool folder;  // else a read error
  } cases[] = {
      {&kManager, kCurrent + "manager/launch_param_manager.yaml", false},
      {&kManager, kCurrent + "manager/launch_param_manager.yaml", true},
      {&kK8, kCurrent + "k8/launch_param_k8.yaml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.folder ? " a folder" : " read error"));
    BoardRoot board;
    layBoard(board, *c.program);
    const std::string before = board.read(c.file);
    if (c.folder) {
      board.remove(c.file);
      board.mkdir(c.file + "/inside");
    } else {
      board.write("/sim/faults", c.file + " fail\n");
    }
    Program program(korva::sim::boardCommand({c.program->program}));
    ASSERT_TRUE(program.waitFor(c.program->ready, 30s)) << program.output();
    const std::string why = c.folder ? "is a folder, not a file" : "cannot be read: Input/output error";
    std::string factory = c.file;
    factory.replace(factory.find("/current/"), 9, "/default/");
    EXPECT_NE(board.read(c.program->log)
                  .find("Parameter file " + c.file + ": " + why + "; set aside as " + c.file +
                        ".rejected; the factory copy " + factory + " put in its place\n"),
              std::string::npos)
        << board.read(c.program->log);
    EXPECT_EQ(board.read(c.file), board.read(factory));
    if (c.folder) {
      EXPECT_TRUE(board.exists(c.file + ".rejected/inside"));
    } else {
      EXPECT_EQ(board.read(c.file + ".rejected"), before);
    }
    if (c.program == &kManager) {
      // Its parameters are declared from the factory copy, so a set works and is stored for
      // the next start, which loads it.
      const std::string set = tool({"param", "set", "/korva_servo_id001_nuv_man", "enable_app", "false"});
      EXPECT_NE(set.find("Set parameter successful"), std::string::npos) << set << program.output();
      const YAML::Node written = YAML::Load(board.read(c.file));
      ASSERT_TRUE(written.IsMap()) << board.read(c.file);
      EXPECT_EQ(written.size(), 6u) << board.read(c.file);
      EXPECT_TRUE(waitUntil([&] { return board.read(c.file).find("value: false") != std::string::npos; }, 10s))
          << board.read(c.file);
    }
    // The next start finds a file and loads it: nothing is set aside again, nothing fails.
    stop(program);
    board.write("/sim/faults", "");
    board.remove(c.program->log);
    Program again(korva::sim::boardCommand({c.program->program}));
    ASSERT_TRUE(again.waitFor(c.program->ready, 30s)) << again.output();
    EXPECT_EQ(board.read(c.program->log).find("Parameter file"), std::string::npos) << board.read(c.program->log);
    if (c.program == &kManager) {
      EXPECT_NE(tool({"param", "get", "/korva_servo_id001_nuv_man", "enable_app"}).find("Boolean value is: False"),
                std::string::npos);
    }
    stop(again);
  }
}

// The shared launch configuration, which every program reads, is set aside whatever makes it
// unreadable, and every program starts on the factory copy, which takes its place, with one line
// saying so. One that cannot be set aside is left as it is and read around.
TEST(StartFiles, UnreadableSharedLaunchConfigurationIsSetAsideAndEveryProgramStarts) {
  const std::string file = kCurrent + "manager/launch_config_manager.yaml";
  const std::string factory = "/opt/korva/config/default/manager/launch_config_manager.yaml";
  for (const ProgramOf* p : {&kManager, &kW4k}) {
    for (const Damage d : {Damage::ReadError, Damage::Folder, Damage::Fifo, Damage::Huge}) {
      SCOPED_TRACE(std::string(p->program) + " with " + named(d));
      BoardRoot board;
      layBoard(board, *p);
      const std::string before = d == Damage::ReadError ? board.read(file) : "";
      damage(board, file, d);
      Program program(korva::sim::boardCommand({p->program}));
      ASSERT_TRUE(program.waitFor(p->ready, 30s)) << program.output();
      const std::string line = "Launch configuration " + file + why(d);
      EXPECT_EQ(korva::sim::occurrences(program.output(), line), 1u) << program.output();
      EXPECT_NE(program.output().find("; set aside as " + file + ".rejected, the factory copy put in its place; "
                                      "running on the factory copy " + factory + "\n"),
                std::string::npos)
          << program.output();
      EXPECT_EQ(board.read(file), board.read(factory));
      if (d == Damage::ReadError) {
        EXPECT_EQ(board.read(file + ".rejected"), before);
      }
      if (d == Damage::Folder) {
        EXPECT_TRUE(board.exists(file + ".rejected/inside"));
      }
      if (p == &kManager) {
        EXPECT_TRUE(managerAnswersStatus());
      }
      stop(program);
    }
  }

  BoardRoot board;
  layBoard(board, kW4k);
  const std::string before = board.read(file);
  board.write("/sim/faults", file + " fail\n");
  korva::sim::ReadOnlyFolder read_only(board.path("/opt/korva/config/current/manager"));
  if (!read_only.mounted()) GTEST_SKIP() << "no mount namespace here";
  Program program(korva::sim::boardCommand({KORVA_W4K_PROGRAM}));
  ASSERT_TRUE(program.waitFor(kW4k.ready, 30s)) << program.output();
  EXPECT_NE(program.output().find("Launch configuration " + file +
                                  ": cannot be read: Input/output error; could not be set aside: Read-only file "
                                  "system, read around it; running on the factory copy " + factory + "\n"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(board.read(file), before);
  stop(program);
}

// Only a file at the factory-reset marker's path asks for a reset. Anything else there would be
// obeyed at every start: it is set aside with one line, and the board starts normally.
TEST(StartFiles, FactoryResetMarkerThatIsNotAFileIsSetAside) {
  const std::string marker = kPermanent + "factory_reset.vmx";
  for (const Damage d : {Damage::Folder, Damage::Fifo}) {
    SCOPED_TRACE(named(d));
    BoardRoot board;
    layBoard(board, kManager);
    damage(board, marker, d);
    Program program(korva::sim::boardCommand({KORVA_MANAGER_PROGRAM}));
    ASSERT_TRUE(program.waitFor(kManager.ready, 30s)) << program.output();
    EXPECT_NE(program.output().find("Normal Operation Mode"), std::string::npos) << program.output();
    EXPECT_EQ(program.output().find("Factory Reset Mode"), std::string::npos) << program.output();
    EXPECT_EQ(korva::sim::occurrences(board.read(kManager.log), "Factory reset marker " + marker +
                                                                    " is not a file; set aside as " + marker +
                                                                    ".rejected; no factory reset\n"),
              1u)
        << board.read(kManager.log);
    EXPECT_FALSE(board.exists(marker));
    EXPECT_EQ(board.read("/stub-calls.log").find("reboot"), std::string::npos);
    stop(program);
  }
}

// Whatever stands in place of a file a program reads at start (a FIFO nobody writes, a file far
// larger than any valid one) is refused with a line naming it: the program goes on or ends, its
// unit's restart can act, and nothing waits for ever.
namespace {

void refusedNamingIt(bool fifo) {
  const std::string version = "/opt/korva/version.vmx";
  const std::string firmware = "/opt/korva/firmware_version.vmx";
  const struct {
    const ProgramOf* program;
    std::string file;
  } cases[] = {
      {&kServo, kPermanent + "hardware.vmx"},
      {&kServo, kCurrent + "servo/launch_config_servo.yaml"},
      {&kServo, kCurrent + "servo/1/launch_param_servo.yaml"},
      {&kServo, kPermanent + "actuator-zero"},
      {&kManager, kPermanent + "hardware.vmx"},
      {&kManager, kCurrent + "manager/launch_config_manager.yaml"},
      {&kManager, kCurrent + "manager/launch_param_manager.yaml"},
      {&kManager, version},
      {&kManager, firmware},
      {&kManager, kCurrent + "manager/save_pending.yaml"},
      {&kSystem, kCurrent + "k8/launch_param_system.yaml"},
      {&kSystem, version},
      {&kSystem, firmware},
      {&kSystem, "/etc/machine-id"},
      {&kSystem, "/home/korva/.korva/hw_uuid"},
      {&kK8, kCurrent + "k8/launch_config_k8.yaml"},
      {&kK8, kCurrent + "k8/launch_param_k8.yaml"},
      {&kImu, kCurrent + "imu/launch_config_imu.yaml"},
      {&kImu, version},
      {&kImu, kPermanent + "bias_1.vmx"},
      {&kImu, kPermanent + "calib.vmx"},
      {&kImu, kPermanent + "quaternion_offset_fusion.vmx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " for " + c.program->program + (fifo ? " as a FIFO" : " of many megabytes"));
    BoardRoot board;
    layBoard(board, *c.program);
    board.write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    board.write("/home/korva/.korva/hw_uuid", "fedcba9876543210fedcba9876543210\n");
    board.remove(c.file);
    if (fifo) {
      board.mkfifo(c.file);
    } else {
      // A YAML comment, or a value's line, far beyond what the file ever holds.
      const bool yaml = c.file.size() > 5 && c.file.compare(c.file.size() - 5, 5, ".yaml") == 0;
      board.write(c.file, (yaml ? "#" : "1\n") + std::string(5 << 20, yaml ? '#' : ' '));
    }
    Program program(korva::sim::boardCommand({c.program->program}));
    const std::string why = fifo ? ": is not a regular file" : ": is larger than any valid file";
    EXPECT_TRUE(program.waitFor(c.file + why, 30s)) << program.output();
    // Started on or ended: not held at the file.
    bool ended = false;
    EXPECT_TRUE(waitUntil(
        [&] {
          ended = ended || program.wait(20ms) != -1;
          return ended || program.output().find(c.program->ready) != std::string::npos;
        },
        30s))
        << program.output();
    if (!ended) stop(program);
  }
}

}  // namespace

TEST(StartFiles, FifoInPlaceOfAStartFileIsRefusedNamingIt) { refusedNamingIt(true); }
TEST(StartFiles, HugeStartFileIsRefusedNamingIt) { refusedNamingIt(false); }

// A zero file that gives a read error refuses the servo's start naming the error, not its content.
TEST(StartFiles, ZeroFileReadErrorIsNamed) {
  BoardRoot board;
  layBoard(board, kServo);
  const std::string zero = kPermanent + "actuator-zero";
  board.write(zero, "123");
  board.write("/sim/faults", zero + " fail\n");
  Program program(korva::sim::boardCommand({KORVA_SERVO_PROGRAM}));
  EXPECT_TRUE(program.waitFor("zero file " + zero + ": cannot be read: Input/output error", 30s)) << program.output();
  EXPECT_EQ(program.output().find("holds no zero position"), std::string::npos) << program.output();
  stop(program);
  EXPECT_EQ(board.read(zero), "123");
}
