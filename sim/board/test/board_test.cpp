// The preloaded board simulator, seen from a program that uses plain libc and libgpiod: the
// devices the board file names answer, every other path is left alone, and a broken board file
// stops the program with a clear message.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_preload.hpp>
#include <korva/sim/can_peer.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>

using namespace std::chrono_literals;

namespace {

const char* kBoard = R"(devices:
  - kind: i2c
    path: /dev/i2c-1
    chips:
      - {model: registers, address: 0x50, registers: {0x00: 0xA5, 0x01: 0x5A}}
      - {model: AS5048B, address: 0x40}
  - kind: v4l2
    path: /dev/video0
    card: Probe Camera
  - kind: gpio
    path: /dev/gpiochip7
    lines: 16
    label: reset-chip
)";

struct Run {
  int status;
  std::string output;
};

Run probe(const std::vector<std::string>& steps) {
  std::vector<std::string> cmd{KORVA_SIM_BOARD_PROBE};
  cmd.insert(cmd.end(), steps.begin(), steps.end());
  korva::sim::Program p(korva::sim::boardCommand(cmd));
  // A generous bound: the probe takes moments alone, many times that on a busy machine.
  const int status = p.wait(60s);
  return {status, p.output()};
}

}  // namespace

TEST(SimBoard, LibcCallsOnNamedDevicesReachTheFakes) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", kBoard);
  root.write("/dev/video1", "a plain file in the board root\n");
  root.write("/etc/probe.txt", "hello\n");

  const std::string via_root = root.path("/dev/i2c-1");
  const auto r = probe({"i2c:/dev/i2c-1:0x50:0x01", "i2c:" + via_root + ":0x50:0x00", "querycap:/dev/video0",
                        "stat:/dev/gpiochip7", "gpiod:/dev/gpiochip7", "env"});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  EXPECT_EQ(r.output,
            "i2c 0x5a\n"
            "i2c 0xa5\n"
            "querycap Probe Camera\n"
            "stat chr 254:7\n"
            "gpiod gpiochip7 reset-chip 16\n"
            "env LD_PRELOAD=(unset)\n");  // programs it starts run without the simulator
}

TEST(SimBoard, OtherPathsAndAddressesAreUntouched) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", kBoard);
  root.write("/dev/video1", "a plain file in the board root\n");
  root.write("/etc/probe.txt", "hello\n");

  // Each row: step, expected line.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"i2c:/dev/i2c-1:0x41:0x00", "i2c error No such device or address"},  // no chip there
      {"read:/dev/video1", "read error No such file or directory"},          // no root applied
      {"read:" + root.path("/etc/probe.txt"), "read hello"},
      {"stat:" + root.path("/etc/probe.txt"), "stat reg 0:0"},
      {"gpiod:/dev/gpiochip8", "gpiod error No such file or directory"},
  };
  for (const auto& [step, line] : rows) {
    const auto r = probe({step});
    EXPECT_EQ(r.output, line + "\n") << step;
  }
}

TEST(SimBoard, BrokenBoardFileStopsTheProgram) {
  // Each row: board file, text the message must hold.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"devices:\n  - kind: flux\n", "device 1 (flux): unknown kind \"flux\""},
      {"devices:\n  - kind: gpio\n    lines: 4\n", "device 1 (gpio): missing key \"path\""},
      {"devices:\n  - kind: gpio\n    path: /dev/gpio7\n    lines: 4\n", "path must end in gpiochipN"},
      {"devices:\n  - kind: i2c\n    path: /dev/i2c-1\n    chips: [{model: XYZ, address: 1}]\n",
       "unknown chip model \"XYZ\""},
      {"devices:\n  - kind: i2c\n    path: /dev/i2c-1\n    chips: [{model: registers, address: 0x90}]\n",
       "address out of range"},
      {"devices: [\n", "board.yaml"},
  };
  for (const auto& [file, message] : rows) {
    korva::sim::BoardRoot root;
    root.write("/sim/board.yaml", file);
    const auto r = probe({"env"});
    ASSERT_TRUE(WIFEXITED(r.status)) << file;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << file;
    EXPECT_NE(r.output.find("korva-sim-board: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
  }
}

// The camera's painter brings libjpeg and libapriltag: only programs on a board with a camera
// may map them. OpenCV, whose image codecs bring GDAL and some 140 other libraries, none maps.
TEST(SimBoard, OnlyCameraBoardsLoadTheCameraPainter) {
  const char* camera_less = "devices:\n  - kind: gpio\n    path: /dev/gpiochip7\n    lines: 4\n";
  const std::vector<std::string> steps = {"mapped:korva_sim_board", "mapped:opencv", "mapped:libjpeg",
                                          "mapped:apriltag", "mapped:korva_sim_v4l2_paint"};
  // Each row: board file, expected output of the steps.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {camera_less,
       "mapped korva_sim_board yes\nmapped opencv no\nmapped libjpeg no\nmapped apriltag no\n"
       "mapped korva_sim_v4l2_paint no\n"},
      {kBoard,
       "mapped korva_sim_board yes\nmapped opencv no\nmapped libjpeg yes\nmapped apriltag yes\n"
       "mapped korva_sim_v4l2_paint yes\n"},
  };
  for (const auto& [file, output] : rows) {
    korva::sim::BoardRoot root;
    root.write("/sim/board.yaml", file);
    const auto r = probe(steps);
    EXPECT_EQ(r.output, output) << file;
  }
}

// A camera library copied away from its painter, preloaded first so the board simulator uses
// it: the board file's camera stops the program with the missing file's name.
TEST(SimBoard, CameraWithoutItsPainterStopsTheProgram) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", kBoard);
  const std::string lonely = root.path("/lib/libkorva_sim_v4l2.so");
  root.mkdir("/lib");
  std::filesystem::copy_file(KORVA_SIM_V4L2_LIBRARY, lonely);

  auto cmd = korva::sim::boardCommand({KORVA_SIM_BOARD_PROBE, "env"});
  cmd[1] = "LD_PRELOAD=" + lonely + ":" + KORVA_SIM_BOARD_LIBRARY;
  korva::sim::Program p(cmd);
  const int status = p.wait(60s);
  ASSERT_TRUE(WIFEXITED(status)) << p.output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << p.output();
  EXPECT_NE(p.output().find("korva-sim-board: "), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("device 2 (v4l2): camera plugin " + root.path("/lib/libkorva_sim_v4l2_paint.so") +
                            " cannot be loaded"),
            std::string::npos)
      << p.output();
}

TEST(SimBoard, NoBoardFileNoSimulation) {
  korva::sim::BoardRoot root;
  const auto r = probe({"env", "stat:/dev/gpiochip7"});
  EXPECT_EQ(r.output, "env LD_PRELOAD=(unset)\nstat error No such file or directory\n");
}

// The servo plant: a first-order motor behind the duty files moves the encoder's magnet and
// sets the current it draws; while the drive stays the same nothing in the board root changes.
TEST(SimBoard, ServoPlantFollowsTheDutyCycles) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", R"(devices:
  - kind: i2c
    path: /dev/i2c-0
    chips:
      - {model: AS5048B, address: 0x40}
  - kind: servo_plant
    motors: [[0, 2, 3]]
    angle: 1.0
)");
  const std::string duty = "/sys/class/pwm/pwmchip0/pwm2/duty_cycle";
  const std::string current = root.path("/sys/bus/iio/devices/iio:device0/in_voltage14_raw");
  const std::vector<std::string> angle = {"i2c:/dev/i2c-0:0x40:0xFE", "i2c:/dev/i2c-0:0x40:0xFF"};
  std::vector<std::string> steps = angle;
  for (const auto& s : {"mtime:" + current, std::string("sleep:60"), "mtime:" + current}) steps.push_back(s);
  steps.insert(steps.end(), angle.begin(), angle.end());
  // Full drive forward for 200 ms, then off until the joint has stopped: the coast decays
  // forever, and after 10 time constants it may still cross one encoder count; after 20 it
  // is a millionth of one.
  for (const auto& s : {"write:" + duty + ":20000", "read:" + current, std::string("sleep:200"),
                        "write:" + duty + ":0", "read:" + current, std::string("sleep:1000")}) {
    steps.push_back(s);
  }
  for (const auto& s : {angle[0], angle[1], std::string("sleep:60"), angle[0], angle[1]}) steps.push_back(s);

  const auto r = probe(steps);
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = r.output.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(r.output.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), steps.size()) << r.output;
  // Radians as the servo reads them from the two angle registers at lines i and i + 1.
  auto radians = [&](size_t i) {
    const int high = std::stoi(lines[i].substr(4), nullptr, 16), low = std::stoi(lines[i + 1].substr(4), nullptr, 16);
    return (16383 - (high * 64 + (low & 0x3F))) / 16384.0 * 6.283185307179586;
  };
  const double count = 6.283185307179586 / 16384;

  EXPECT_NEAR(radians(0), 1.0, count);
  EXPECT_EQ(lines[2], lines[4]) << "the current file was rewritten while the drive stayed at 0";
  EXPECT_EQ(radians(5), radians(0)) << "the joint moved without drive";
  EXPECT_EQ(lines[8], "read 05200");  // 0.4 A at full drive, 13000 counts per ampere
  EXPECT_EQ(lines[11], "read 00000");
  // 200 ms at full drive (6 rad/s, 50 ms time constant) and the coast after: 1.2 rad, more
  // when the probe is held up between the two writes.
  const double moved = radians(13) - radians(0);
  EXPECT_GT(moved, 1.15);
  EXPECT_LT(moved, 5.0);
  EXPECT_EQ(radians(16), radians(13)) << "the joint still moves with the drive off";
}

// The faults file breaks a device while the program holds it open, slows it, and mends it, for
// every kind of device: an i2c bus, a camera, a GPIO line request, a CAN socket and a sysfs file.
TEST(SimBoard, FaultsFileFailsSlowsAndMendsDevicesWhileTheyAreOpen) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", std::string(kBoard) + R"(    inputs: {8: 1}
  - kind: can
    peer: /sim/can0.sock
)");
  const std::string iio = "/sys/bus/iio/devices/iio:device0/in_voltage1_raw";
  root.write(iio, "1234\n");
  korva::sim::CanPeerServer peer(root.path("/sim/can0.sock"));
  std::atomic<bool> stop{false};
  std::thread bus([&] {
    while (!stop) peer.poll(20, [](const can_frame&) {});
  });

  struct Row {
    std::string device, step, working;
  };
  const std::vector<Row> rows = {
      {"/dev/i2c-1", "i2c:/dev/i2c-1:0x50:0x01", "i2c 0x5a"},
      {"/dev/video0", "querycap:/dev/video0", "querycap Probe Camera"},
      {"/dev/gpiochip7", "gpioget:/dev/gpiochip7:8", "gpioget 1"},
      {"can0", "can:can0", "can sent"},
      {iio, "read:" + root.path(iio), "read 1234"},
  };
  for (const auto& row : rows) {
    const auto r = probe({row.step, "faults:" + row.device + " fail", "until:error:" + row.step,
                          "faults:" + row.device + " slow 100", "until:" + row.working + ":" + row.step,
                          "atleast:100:" + row.step, "faults:" + row.device + " ok",
                          "until:quick:atleast:100:" + row.step});
    const std::string failing = row.step.substr(0, row.step.find(':')) + " error Input/output error";
    EXPECT_EQ(r.output, row.working + "\nfaults\n" + failing + "\nfaults\n" + row.working + "\natleast 100 " +
                            row.working + "\nfaults\nquick " + row.working + "\n")
        << row.device;
  }
  stop = true;
  bus.join();
}

// A CAN interface's full transmit queue: the writes the faults file names are refused with
// ENOBUFS, one each, and the next goes out.
TEST(SimBoard, FaultsFileRefusesCanWritesWithNoBufferSpace) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/can0.sock\n");
  korva::sim::CanPeerServer peer(root.path("/sim/can0.sock"));
  std::atomic<bool> stop{false};
  std::thread bus([&] {
    while (!stop) peer.poll(20, [](const can_frame&) {});
  });
  const auto r = probe({"can:can0", "faults:can0 enobufs 3", "until:error:can:can0", "can:can0", "can:can0", "can:can0"});
  const std::string refused = "can error No buffer space available\n";
  EXPECT_EQ(r.output, "can sent\nfaults\n" + refused + refused + refused + "can sent\n");
  stop = true;
  bus.join();
}

// Faults named before the start apply from the first call; lines the simulator cannot use are
// reported with their number and change nothing, and a device no longer named works again.
TEST(SimBoard, FaultsFileAppliesFromTheStartAndReportsBadLines) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", kBoard);
  root.write("/sim/faults", "# broken from the start\n/dev/i2c-1 fail\n/dev/video0 sometimes\nbogus fail\n"
                            "/dev/video0 slow 0\n/dev/i2c-1 ok now\n/dev/i2c-1 enobufs 0\n");
  const std::string i2c = "i2c:/dev/i2c-1:0x50:0x00";
  const auto r = probe({i2c, "querycap:/dev/video0", "faults:# all mended", "until:0xa5:" + i2c});
  EXPECT_NE(r.output.find("i2c error Input/output error\nquerycap Probe Camera\nfaults\ni2c 0xa5\n"),
            std::string::npos)
      << r.output;
  for (const char* message : {"faults: line 3: unknown state \"sometimes\"", "faults: line 4: no device \"bogus\"",
                              "faults: line 5: slow wants milliseconds", "faults: line 6: extra text \"now\"",
                              "faults: line 7: enobufs wants a number of writes"}) {
    EXPECT_NE(r.output.find(message), std::string::npos) << message << "\n" << r.output;
  }
}

// A camera unplugged while the program holds it open: that descriptor answers ENODEV from then
// on, and a new open reaches the camera plugged in again. A device of another kind cannot be.
TEST(SimBoard, UnpluggedCameraKillsItsOpenDescriptorOnly) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", kBoard);
  const auto r = probe({"querycap:/dev/video0", "faults:/dev/video0 unplug;/dev/i2c-1 unplug",
                        "until:error:querycap:/dev/video0", "querycap:" + root.path("/dev/video0")});
  // The simulator's report may come anywhere among the probe's lines: they are read without it.
  std::string lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("korva-sim-board: ", 0) != 0) lines += line + "\n";
  }
  const size_t unplugged = lines.find("querycap error No such device\nquerycap Probe Camera\n");
  EXPECT_NE(unplugged, std::string::npos) << r.output;
  EXPECT_EQ(lines.rfind("querycap Probe Camera\nfaults\n", unplugged), 0u) << r.output;
  EXPECT_NE(r.output.find("faults: line 2: \"/dev/i2c-1\" cannot be unplugged"), std::string::npos) << r.output;
}
