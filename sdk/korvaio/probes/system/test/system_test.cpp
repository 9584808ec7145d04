// The system probes as processes: the metric loops on the real /proc and their interrupt, and the
// LED, file, identity and GPIO tools on a board root with the fake GPIO chip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "probe_tools.hpp"

namespace {

using Probe = korva::probe::test::Run;
using korva::probe::test::context;
using korva::probe::test::exitedWith;
using korva::probe::test::tool;
using korva::sim::BoardRoot;
using namespace std::chrono_literals;

// The pattern is a regular expression searched for anywhere in the collected output, so a heading
// before it or a half-printed pass after it does no harm.
struct MetricCase {
  const char* tool;
  const char* pass;  // one whole pass of output
};

// Each loop shows a whole pass, then SIGINT ends it through the library's handler: the
// interrupt line and the signal number as status.
TEST(SystemProbes, MetricLoopsReadTheRealProcAndStopOnInterrupt) {
  // The number class [0-9.e+-] accepts plain and exponent forms such as 12.5 or 1.5e-05, but not
  // nan or inf, so a load computed from a zero interval would not match.
  const MetricCase cases[] = {
      {"probe_sys_network",
       "\n\\| DEVICE: lo\t\\[ per second / total \\]\n"
       "\tRXbytes:  \t\\[ \\d+ / \\d+ \\]\n\tRXcompressed:  \t\\[ \\d+ / \\d+ \\]\n"
       "\tRXdrop:  \t\\[ \\d+ / \\d+ \\]\n\tRXerrs:  \t\\[ \\d+ / \\d+ \\]\n"
       "\tRXfifo:  \t\\[ \\d+ / \\d+ \\]\n\tRXframe:  \t\\[ \\d+ / \\d+ \\]\n"
       "\tRXmulticast:  \t\\[ \\d+ / \\d+ \\]\n\tRXpackets:  \t\\[ \\d+ / \\d+ \\]\n"
       "\tTXbytes:  \t\\[ \\d+ / \\d+ \\]\n\tTXcarrier:  \t\\[ \\d+ / \\d+ \\]\n"
       "\tTXcolls:  \t\\[ \\d+ / \\d+ \\]\n\tTXcompressed:  \t\\[ \\d+ / \\d+ \\]\n"
       "\tTXdrop:  \t\\[ \\d+ / \\d+ \\]\n\tTXerrs:  \t\\[ \\d+ / \\d+ \\]\n"
       "\tTXfifo:  \t\\[ \\d+ / \\d+ \\]\n\tTXpackets:  \t\\[ \\d+ / \\d+ \\]\n"},
      {"probe_sys_cpu_load",
       "Average CPU Load: [0-9.e+-]+%\n  Loads per Core: \n(Core \\[cpu\\d*\\]: [0-9.e+-]+%\n)+"
       " Detailed report: \n(Core \\[cpu\\d*\\] - System: [0-9.e+-]+%, Nice: [0-9.e+-]+%, User: [0-9.e+-]+%\n)+"},
      {"probe_sys_memory", "Current memory load: [0-9.e+-]+%\n"},
      {"probe_sys_disk", "Disk size: \\d+\nAvailable: \\d+\n     Used: \\d+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    BoardRoot root;
    // The tool resolves its paths inside the board root, so this link is what lets it reach the
    // live counters. It has to be in place before the program starts.
    root.symlink("/proc", "/proc");
    Probe run(tool(c.tool));
    const std::regex pass(c.pass);
    // Seeing a full pass first proves the loop is running before the signal goes out. If the
    // assertion fails, the test returns and Run's destructor kills the program.
    ASSERT_TRUE(run.readUntil([&] { return std::regex_search(run.out(), pass); }, 8s)) << context(run);
    run.signal(SIGINT);
    // wait also drains both pipes to their end, so the comparison of the tail below sees the last
    // line printed.
    const int status = run.wait(5s);
    // A process killed by SIGINT itself would not count as exited, so this passes only when the
    // program ends itself with status 2.
    EXPECT_TRUE(exitedWith(status, 2)) << status << "\n" << context(run);
    const std::string line = "Interrupt signal (2) received. Critical shutdown.\n";
    // This guards the subtraction below: with shorter output the unsigned difference would wrap
    // and substr would throw.
    ASSERT_GE(run.out().size(), line.size());
    EXPECT_EQ(run.out().substr(run.out().size() - line.size()), line) << context(run);
  }
}

TEST(SystemProbes, NetworkListsEveryDeviceBeforeItsCounters) {
  BoardRoot root;
  root.symlink("/proc", "/proc");
  Probe run(tool("probe_sys_network"));
  ASSERT_TRUE(run.readUntil([&] { return run.out().find('\n') != std::string::npos; }, 5s)) << context(run);
  // Every name is followed by ", ", the last one too.
  std::smatch m;
  // The line is copied into a named string because the match results hold iterators into it and
  // are used until the end of the test.
  const std::string first = run.out().substr(0, run.out().find('\n'));
  ASSERT_TRUE(std::regex_match(first, m, std::regex("Found (\\d+) network devices: ((\\w+, )+)"))) << first;
  std::size_t names = 0;
  // Each hit is one name, and the step of 2 moves past the separator. For "eth0, lo, " the hits
  // are at 4 and 8, so two names are counted and the announced number must be "2".
  for (std::size_t at = 0; (at = m[2].str().find(", ", at)) != std::string::npos; at += 2) ++names;
  EXPECT_EQ(std::to_string(names), m[1].str());
  EXPECT_NE(m[2].str().find("lo, "), std::string::npos);
}

TEST(SystemProbes, TemperatureInDegrees) {
  BoardRoot root;
  // The file holds thousandths of a degree, so 45500 must be printed as 45.5.
  root.write("/sys/class/thermal/thermal_zone0/temp", "45500\n");
  Probe run(tool("probe_sys_temperature"));
  const std::string line = "Current temperature at thermalzone0: 45.5 °C\n";
  // The size counts bytes, and the degree sign takes two in UTF-8. A time-out does not stop the
  // test here, so the comparison below still shows what was printed; substr accepts output shorter
  // than the line.
  EXPECT_TRUE(run.readUntil([&] { return run.out().size() >= line.size(); }, 5s));
  EXPECT_EQ(run.out().substr(0, line.size()), line) << context(run);
}

// Twelve inputs in their order; a missing file reads 0. The first rate line comes after pass 1.
TEST(SystemProbes, AdcLineOrderAndFirstRateReport) {
  BoardRoot root;
  // Files 0 to 18 get the value 100 + n, so each number in the output tells which file it came
  // from: input 14 must show 114. File 19 is left out on purpose to give the missing input.
  for (int n = 0; n < 19; ++n) {
    root.write("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(n) + "_raw", std::to_string(100 + n) + "\n");
  }
  Probe run(tool("probe_sys_adc"));
  const std::string reads =
      "ADC reads: 0: 100, 1: 101, 2: 102, 4: 104, 5: 105, 6: 106, 7: 107, 9: 109, 14: 114, 15: 115, 17: 117, 19: 0\n";
  // Waiting for two identical lines back to back shows that a second pass follows with no rate
  // line between them.
  ASSERT_TRUE(run.readUntil([&] { return run.out().find(reads + reads) != std::string::npos; }, 5s)) << context(run);
  const std::regex layout("iteration: 1   -    approx. frequency \\[Hz\\]: [^\n]+\n(ADC reads: [^\n]+\n)+");
  // The output is cut after its last newline, since the program is still running and the pipe may
  // have delivered only part of a line.
  EXPECT_TRUE(std::regex_match(run.out().substr(0, run.out().rfind('\n') + 1), layout)) << context(run);
}

// The file gets the value modulo 256 while the echo keeps the argument as typed: 300 is 256 + 44
// and gives 44, and -1 has all its low bits set and gives 255.
TEST(SystemProbes, LedWritesTheLowByteOfTheBrightness) {
  struct Case {
    const char* name;
    const char* brightness;
    const char* dir;
    const char* written;
  } cases[] = {
      {"nuv", "1", "/sys/class/leds/led-nuv", "1"},
      {"user", "300", "/sys/class/leds/led-user", "44"},
      {"heartbeat", "-1", "/sys/class/leds/led-heartbeat", "255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardRoot root;
    // Only the folder is made, so the content read back below can come from nowhere but the tool.
    root.mkdir(c.dir);
    Probe run(tool("probe_sys_led", {c.name, c.brightness}));
    EXPECT_TRUE(exitedWith(run.wait(5s), 0)) << context(run);
    EXPECT_EQ(run.out(), std::string(c.name) + ", " + c.brightness + "\n");
    EXPECT_EQ(root.read(std::string(c.dir) + "/brightness"), c.written);
  }
}

TEST(SystemProbes, ReadFilePrintsTheWholeFile) {
  // The first text has no final newline and the second is empty; in both cases the newline at the
  // end of the output is the tool's own.
  for (const std::string content : {"line one\nline two", ""}) {
    BoardRoot root;
    root.write("/etc/korva.txt", content);
    Probe run(tool("probe_read_file", {"/etc/korva.txt"}));
    EXPECT_TRUE(exitedWith(run.wait(5s), 0)) << context(run);
    EXPECT_EQ(run.out(), "File content: " + content + "\n");
  }
}

TEST(SystemProbes, ReadFileRefusesWhatItCannotRead) {
  BoardRoot root;
  root.mkdir("/etc/folder");
  root.symlink("/proc", "/proc");
  // /proc/self/mem opens but its first page cannot be read, not even by root.
  for (const std::string path : {"/etc/missing", "/etc/folder", "/proc/self/mem"}) {
    Probe run(tool("probe_read_file", {path}));
    EXPECT_TRUE(exitedWith(run.wait(5s), 2)) << context(run);
    // The message is expected on standard output, with the path as it was given and not as a
    // location inside the board root.
    EXPECT_EQ(run.out(), "ERROR: cannot read " + path + "\n");
  }
}

// No id is printed unless both files are read whole; the uuid must be stored.
TEST(SystemProbes, MachineIdFailsWithoutAWholeIdentity) {
  struct Case {
    const char* name;
    // Each case damages a board that is otherwise complete, so the failure can be traced to that
    // one change.
    std::function<void(BoardRoot&)> board;
    const char* error;
  } cases[] = {
      {"no machine id", [](BoardRoot& r) { r.remove("/etc/machine-id"); }, "ERROR: cannot read /etc/machine-id: No such file or directory\n"},
      {"uuid a folder", [](BoardRoot& r) { r.mkdir("/home/korva/.korva/hw_uuid"); },
       "ERROR: cannot read /home/korva/.korva/hw_uuid: is a folder, not a file\n"},
      // /proc takes no new file, not even from root.
      {"read-only identity folder", [](BoardRoot& r) { r.symlink("/home/korva/.korva", "/proc"); },
       "ERROR: Unable to create a temporary file beside /home/korva/.korva/hw_uuid"},
  };
  for (const auto& c : cases) {
    BoardRoot root;
    root.write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root.mkdir("/home/korva");
    // The change runs after the common files are laid out: removing the machine id needs the file,
    // and the link needs its parent folder.
    c.board(root);
    Probe run(tool("probe_machine_id"));
    EXPECT_TRUE(exitedWith(run.wait(5s), 2)) << c.name << context(run);
    // rfind with position 0 is a test for a prefix. It allows the longer message of the last case,
    // and it also shows that no id was printed ahead of the error.
    EXPECT_EQ(run.out().rfind(c.error, 0), 0u) << c.name << context(run);
  }
}

TEST(SystemProbes, MachineIdCreatesTheUuidAndNamesTheBoardTheSameEachTime) {
  // The root lives outside the loop, so the second round finds the uuid that the first one stored.
  BoardRoot root;
  root.write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root.mkdir("/home/korva");
  // The first group is the 32 digits that follow the machine id and must equal the stored uuid.
  // The back-reference \\2 demands that both name lines of one run agree; the loop then compares
  // the name across runs.
  const std::regex layout("Machine ID: 0123456789abcdef0123456789abcdef([0-9a-f]{32})\n"
                          // Words are UTF-8 ("naïve") and may hold a hyphen themselves ("kind-hearted").
                          "Machine Name: (\\S+-\\S+)\nMachine Name: \\2\n");
  std::string name;
  for (int round = 0; round < 2; ++round) {
    Probe run(tool("probe_machine_id"));
    EXPECT_TRUE(exitedWith(run.wait(5s), 0)) << context(run);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out(), m, layout)) << context(run);
    EXPECT_EQ(m[1].str(), root.read("/home/korva/.korva/hw_uuid"));
    if (round == 1) {
      EXPECT_EQ(m[2].str(), name) << "the name must stay";
    }
    // The name is copied because the match refers to the output of a Run that is destroyed at the
    // end of this round.
    name = m[2].str();
  }
}

std::string gpioBoard(int level) {
  return "devices:\n  - kind: gpio\n    path: /dev/gpiochip7\n    lines: 16\n    label: board-gpio\n"
         "    inputs: {8: " + std::to_string(level) + "}\n    names: {0: first}\n";
}

// Chips 0 to 9 are listed (the absent ones on standard error, two requests each), then the line.
TEST(SystemProbes, GpioReadListsTheChipsThenReadsTheLine) {
  for (int level : {1, 0}) {
    SCOPED_TRACE(level);
    BoardRoot root;
    root.write("/sim/board.yaml", gpioBoard(level));
    Probe run(tool("probe_sys_gpio_read", {"7", "8"}));
    EXPECT_TRUE(exitedWith(run.wait(5s), 0)) << context(run);
    EXPECT_EQ(run.out(), std::string("GPIO INFO: \nGPIO chip: gpiochip7, \"board-gpio\", 16 GPIO lines\n"
                                     "line  0: firstline  8 is ") + (level ? "high" : "low") + "\n");
    std::string expected;
    for (int chip = 0; chip < 10; ++chip) {
      // Nine chips are absent, which makes 18 error lines in chip order. The whole stream is
      // compared, so an extra message for chip 7 would fail the test.
      if (chip != 7) expected += "Failed to issue GPIO_GET_CHIPINFO_IOCTL (2)\nFailed to issue GPIO_GET_LINEINFO_IOCTL (2)\n";
    }
    EXPECT_EQ(run.err(), expected);
  }
}

TEST(SystemProbes, GpioReadOfALineTheChipLacksFails) {
  BoardRoot root;
  root.write("/sim/board.yaml", gpioBoard(1));
  // Offset 16 is the first one past the end of a 16-line chip.
  Probe run(tool("probe_sys_gpio_read", {"7", "16"}));
  const int status = run.wait(5s);
  EXPECT_FALSE(exitedWith(status, 0)) << context(run);
  // The text stops at the bracket, which leaves the error number open.
  EXPECT_NE(run.err().find("Failed to issue GPIO_GET_LINEHANDLE_IOCTL ("), std::string::npos) << context(run);
  // The reading is printed as "line N is high" or "low", so the absence of " is " shows that no
  // level was reported for the failed request.
  EXPECT_EQ(run.out().find(" is "), std::string::npos) << context(run);
}

// The output toggles, starting high; a line the chip lacks reports each failed write and goes on.
TEST(SystemProbes, GpioWriteTogglesTheLine) {
  struct Case {
    const char* line;
    // Text expected after each write: nothing for a line that exists, the error for one that does
    // not.
    std::string afterEach;
  } cases[] = {{"3", ""}, {"16", "Failed to issue GPIO_GET_LINEHANDLE_IOCTL! Errorx1 code 22\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    BoardRoot root;
    root.write("/sim/board.yaml", gpioBoard(0));
    Probe run(tool("probe_sys_gpio_write", {"7", c.line}));
    const std::string prefix = std::string("Setting GPIO on chip 7 line ") + c.line + " to ";
    const std::string expected = prefix + "1\n" + c.afterEach + prefix + "0\n" + c.afterEach + prefix + "1\n";
    // The tool is not asked to stop; the destructor of run kills it at the end of each case.
    EXPECT_TRUE(run.readUntil([&] { return run.out().size() >= expected.size(); }, 5s));
    EXPECT_EQ(run.out().substr(0, expected.size()), expected) << context(run);
  }
}

}  // namespace
