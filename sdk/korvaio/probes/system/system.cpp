// The system probes: board metrics, GPIO lines, LEDs, the file reader and the machine identity.
// No factory here: the metric tools own a SystemIO object, the others call the library directly.
#include <fcntl.h>
#include <linux/gpio.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include <korva/hostio.hpp>

#include "SYS/SystemIO.hpp"
#include "Util/File.hpp"
#include "Util/SignalHandling.hpp"
#include "Util/Sys.hpp"
#include "korva/probe/probe.hpp"

namespace {

namespace hio = korva::hostio;
using KorvaIO::SYS::SystemIO;
using KorvaIO::SYS::SystemIO_Config;

// Reads or drives one part of the board per tool: a table pairs each tool's name with a function,
// and main calls the selected one and returns its status. The metric functions build a Metrics
// object, which runs Init once, and then loop with a sleep in each round, so a failing read does
// not spin. The GPIO listing and line read go through hostio and close the descriptors they open;
// the remaining tools use library calls. Arguments are checked before the first device access, so
// a usage error leaves the board untouched.
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A SystemIO initialised with the default configuration; Init's outcome is not looked at (a
// failed read says what is missing).
struct Metrics {
  SystemIO io;
  // Stored but not examined by the tools; each read reports its own failure instead.
  KorvaIO::VoidResponse init;
  explicit Metrics(bool signals) {
    // Signal handling is set up before Init, so it is already in place while Init runs.
    if (signals) KorvaIO::Util::SignalHandling::Setup();
    io.Init(SystemIO_Config::Default(), init);
  }
};

// Reads the device list once and then prints each device's counters every round. A device that
// appears later is not shown until the tool is started again.
int network(int, char**) {
  using namespace KorvaIO::SYS;
  Metrics m(true);
  KorvaIO::ValueResponse<std::vector<std::string>> devices;
  if (!m.io.ReadNetworkDevices(devices)) korva::probe::fail(devices, "ERROR on devices read: ");
  std::cout << "Found " << devices.value.size() << " network devices: ";
  for (const auto& d : devices.value) std::cout << d << ", ";
  std::cout << std::endl;
  // Alphabetical by name, as printed.
  static constexpr NetworkParameter kOrder[] = {RXbytes,  RXcompressed, RXdrop,   RXerrs,       RXfifo, RXframe,
                                                RXmulticast, RXpackets, TXbytes, TXcarrier,    TXcolls, TXcompressed,
                                                TXdrop,  TXerrs,       TXfifo,   TXpackets};
  // Element 0 is the total and element 1 the rate per second; they are printed in the opposite
  // order.
  KorvaIO::ArrayResponse<unsigned long long, 2> value;
  for (;;) {
    sleepMs(500);
    for (const auto& d : devices.value) {
      std::cout << "\n| DEVICE: " << d << "\t[ per second / total ]" << std::endl;
      for (NetworkParameter p : kOrder) {
        std::cout << "\t" << NetworkParameterStringMap.at(p);
        // A failed counter costs only its own line: the label is already printed, ERROR completes
        // it, and the loop goes on with the next counter.
        if (!m.io.ReadNetworkDeviceParameter(d, p, value)) {
          std::cout << " ERROR" << std::endl;
        } else {
          std::cout << ":  \t[ " << value.value[1] << " / " << value.value[0] << " ]" << std::endl;
        }
      }
    }
  }
}

// Prints a round only when all three reads succeed. The type of the response selects the
// ReadCPULoad overload: one average, one value per core, or a list per core.
int cpuLoad(int, char**) {
  Metrics m(true);
  KorvaIO::ValueResponse<float> average;
  KorvaIO::MapResponse<std::string, float> perLine;
  KorvaIO::MapResponse<std::string, std::vector<float>> detailed;
  for (;;) {
    sleepMs(1000);
    if (!m.io.ReadCPULoad(average)) {
      std::cout << "ERROR average response: " << average.message << std::endl;
      // Goes back to the sleep at the top, so repeated failures print at most about one message a
      // second.
      continue;
    }
    if (!m.io.ReadCPULoad(perLine)) {
      std::cout << "ERROR response: " << perLine.message << std::endl;
      continue;
    }
    if (!m.io.ReadCPULoad(detailed)) {
      std::cout << "ERROR detailed response: " << detailed.message << std::endl;
      continue;
    }
    std::cout << "Average CPU Load: " << average.value << "%" << std::endl;
    std::cout << "  Loads per Core: " << std::endl;
    for (const auto& [core, load] : perLine.value) std::cout << "Core [" << core << "]: " << load << "%" << std::endl;
    std::cout << " Detailed report: " << std::endl;
    for (const auto& [core, v] : detailed.value) {
      // A core with fewer than three values shows 0 for the absent ones: a list of two gives 0 at
      // index 2 instead of a read past its end.
      const auto at = [&v](std::size_t i) { return i < v.size() ? v[i] : 0.0f; };
      std::cout << "Core [" << core << "] - System: " << at(0) << "%, Nice: " << at(1) << "%, User: " << at(2) << "%"
                << std::endl;
    }
  }
}

int adc(int, char**) {
  Metrics m(false);
  // These are indexes into adc_files, not positions in this array. The same number labels the
  // value on screen, so both follow from one entry.
  static constexpr int kInputs[] = {0, 1, 2, 4, 5, 6, 7, 9, 14, 15, 17, 19};
  constexpr std::size_t kCount = sizeof kInputs / sizeof kInputs[0];
  const auto files = SystemIO_Config::Default().pin_settings.adc_files;
  KorvaIO::ValueResponse<unsigned short> values[kCount];
  // Gives each slot a defined number to print even if no read has stored one yet.
  for (auto& v : values) v.value = 0;
  korva::probe::RateReport rate(1000);
  for (;;) {
    // The outcome of a read is not looked at, so one failing input does not keep the others from
    // being printed. The at call throws if the configuration has no entry for an index.
    for (std::size_t i = 0; i < kCount; ++i) SystemIO::ReadADCPin(files.at(kInputs[i]), values[i]);
    if (rate.passTestingFirst()) rate.print(std::cout);
    std::cout << "ADC reads: ";
    for (std::size_t i = 0; i < kCount; ++i) std::cout << (i ? ", " : "") << kInputs[i] << ": " << values[i].value;
    std::cout << std::endl;
    sleepMs(100);
  }
}

int disk(int, char**) {
  Metrics m(true);
  KorvaIO::ArrayResponse<unsigned long long, 3> space;
  for (;;) {
    sleepMs(500);
    if (!m.io.ReadDiskSpace(space)) {
      std::cout << "ERROR: " << space.message << std::endl;
      // Skips the three lines below, so a failed round does not print sizes left from an earlier
      // one.
      continue;
    }
    std::cout << "Disk size: " << space.value[0] << std::endl;
    std::cout << "Available: " << space.value[1] << std::endl;
    std::cout << "     Used: " << space.value[2] << std::endl;
  }
}

// Prints the load or the error message each round; a failure does not end the loop, so later reads
// can still succeed.
int memory(int, char**) {
  Metrics m(true);
  KorvaIO::ValueResponse<float> load;
  for (;;) {
    sleepMs(500);
    if (!m.io.ReadRAMUsage(load)) {
      std::cout << "ERROR: " << load.message << std::endl;
    } else {
      std::cout << "Current memory load: " << load.value << "%" << std::endl;
    }
  }
}

int temperature(int, char**) {
  Metrics m(true);
  KorvaIO::ValueResponse<float> t;
  for (;;) {
    sleepMs(500);
    if (!m.io.ReadCPUTemperature(t)) {
      std::cout << "ERROR: " << t.message << std::endl;
    } else {
      std::cout << "Current temperature at thermalzone0: " << t.value << " °C" << std::endl;
    }
  }
}

const char* const kGpioReadUsage =
    "You can specifiy other pins by using: ./probe_sys_gpio_read <gpiochip_id> <gpioline>";

// Takes the error number as an argument because the stream output here could change errno before
// it is printed.
void requestFailed(const char* request, int err) {
  std::cerr << "Failed to issue " << request << " (" << err << ")" << std::endl;
}

// Name, label and line count of chips 0 to 9, and line 0 of each; a failed request goes on
// with the next one.
void listChips() {
  std::cout << "GPIO INFO: " << std::endl;
  char text[256];
  for (int n = 0; n < 10; ++n) {
    const int fd = hio::open("/dev/gpiochip" + std::to_string(n), O_RDONLY);
    // Saved at once because the calls that follow may change errno. Both requests below report
    // this number when the chip could not be opened.
    const int openErr = errno;
    gpiochip_info chip;
    std::memset(&chip, 0, sizeof chip);
    // A failed open short-circuits the test, so no request is issued on a negative descriptor.
    if (fd < 0 || hio::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &chip) < 0) {
      requestFailed("GPIO_GET_CHIPINFO_IOCTL", fd < 0 ? openErr : errno);
    } else {
      std::snprintf(text, sizeof text, "GPIO chip: %s, \"%s\", %u GPIO lines\n", chip.name, chip.label, chip.lines);
      std::cout << text << std::flush;
    }
    gpioline_info line;
    std::memset(&line, 0, sizeof line);
    line.line_offset = 0;
    if (fd < 0 || hio::ioctl(fd, GPIO_GET_LINEINFO_IOCTL, &line) < 0) {
      requestFailed("GPIO_GET_LINEINFO_IOCTL", fd < 0 ? openErr : errno);
    } else {
      std::snprintf(text, sizeof text, "line %2d: %s", static_cast<int>(line.line_offset), line.name);
      std::cout << text << std::flush;
    }
    // One close per chip, after both requests have used the descriptor.
    if (fd >= 0) hio::close(fd);
  }
}

// One line read as an input through a line handle of its own.
int readLine(unsigned chipNumber, unsigned lineNumber) {
  const std::string path = "/dev/gpiochip" + std::to_string(chipNumber);
  const int chip = hio::open(path, O_RDONLY);
  if (chip < 0) {
    std::cerr << "Failed to open " << path << " (" << errno << ")" << std::endl;
    return korva::probe::kFailureStatus;
  }
  // Cleared as a whole so that the fields not set below reach the kernel as zero.
  gpiohandle_request req;
  std::memset(&req, 0, sizeof req);
  req.lineoffsets[0] = lineNumber;
  req.flags = GPIOHANDLE_REQUEST_INPUT;
  req.lines = 1;
  // Copies at most size - 1 characters; the cleared last byte therefore stays as the terminator.
  std::strncpy(req.consumer_label, "unnamed", sizeof req.consumer_label - 1);
  if (hio::ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) < 0) {
    requestFailed("GPIO_GET_LINEHANDLE_IOCTL", errno);
    hio::close(chip);
    return korva::probe::kFailureStatus;
  }
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  // The value is read through req.fd, the handle the kernel returned for the line, not through the
  // chip's descriptor.
  const int got = hio::ioctl(req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
  // Kept before the two closes, which could overwrite errno.
  const int err = errno;
  // Closing the handle gives the line back, so another program can request it.
  hio::close(req.fd);
  hio::close(chip);
  if (got < 0) {
    requestFailed("GPIOHANDLE_GET_LINE_VALUES_IOCTL", err);
    return korva::probe::kFailureStatus;
  }
  // The C format "line % i is % s": a blank stands in for the plus sign.
  std::cout << "line  " << lineNumber << " is " << (data.values[0] ? "high" : "low") << std::endl;
  return 0;
}

// Without arguments it reads the reset button; with two it lists the chips and then reads the
// given line. Only the line read decides the exit status in the second form, so failed requests in
// the listing do not count.
int gpioRead(int argc, char** argv) {
  if (argc == 1) {
    std::cout << "No GPIO address given. Used reset button by default!\n" << kGpioReadUsage << std::endl;
    KorvaIO::ValueResponse<bool> level;
    if (!SystemIO::ReadResetButton(level)) {
      std::cout << "ERROR: " << level.message << std::endl;
      return 1;
    }
    std::cout << "RESET BUTTON PRESSED: " << (level.value ? 1 : 0) << std::endl;
    return 0;
  }
  if (argc != 3) {
    std::cout << kGpioReadUsage << std::endl;
    return 1;
  }
  // Both numbers are parsed before the listing starts, so a bad one ends the tool without any chip
  // being opened.
  const auto chip = korva::probe::numberOrExit<unsigned>(argv[1]);
  const auto line = korva::probe::numberOrExit<unsigned>(argv[2]);
  listChips();
  return readLine(chip, line);
}

int gpioWrite(int argc, char** argv) {
  const char* const usage = "Wrong arguments! Usage: ./probe_sys_gpio_write <gpiochip_id> <gpioline>";
  // A typo must not drive an output nobody chose: only whole numbers that fit a byte.
  const auto chip = argc == 3 ? korva::probe::parseNumber<unsigned char>(argv[1]) : std::nullopt;
  // With a wrong argument count both values stay empty, and the one test below covers count,
  // syntax and range: 255 passes, 256 does not.
  const auto line = argc == 3 ? korva::probe::parseNumber<unsigned char>(argv[2]) : std::nullopt;
  if (!chip || !line) {
    std::cout << usage << std::endl;
    return 1;
  }
  // The first write sets the line to 1; the level then flips about every 500 ms.
  bool value = true;
  KorvaIO::VoidResponse response;
  for (;;) {
    // The unsigned casts make the stream print numbers; an unsigned char would come out as a
    // character.
    std::cout << "Setting GPIO on chip " << unsigned(*chip) << " line " << unsigned(*line) << " to " << (value ? 1 : 0)
              << std::endl;
    // A failed write is reported and the loop goes on, with the level flipped as after a
    // successful one.
    if (!SystemIO::WriteGPIOPin(*chip, *line, value, response)) std::cout << response.message << std::endl;
    sleepMs(500);
    value = !value;
  }
}

int led(int argc, char** argv) {
  const char* const usage = "Wrong arguments! Usage: ./probe_sys_led <led_name [user/heartbeat/nuv]> <brightness>";
  if (argc != 3) {
    std::cout << usage << std::endl;
    return 1;
  }
  std::cout << argv[1] << ", " << argv[2] << std::endl;
  static constexpr struct {
    const char* name;
    const char* dir;
  } kLeds[] = {{"user", "/sys/class/leds/led-user"},
               {"nuv", "/sys/class/leds/led-nuv"},
               {"heartbeat", "/sys/class/leds/led-heartbeat"}};
  const char* dir = nullptr;
  for (const auto& l : kLeds) {
    // The whole name has to match, case included: "User" finds nothing and leads to the usage
    // text.
    if (std::strcmp(l.name, argv[1]) == 0) dir = l.dir;
  }
  // The name is settled before the brightness is parsed, so an unknown LED gives the usage text
  // whatever the second argument holds.
  if (dir == nullptr) {
    std::cout << usage << std::endl;
    return 1;
  }
  // Only the low byte reaches the LED (300 writes 44).
  const auto brightness = static_cast<unsigned char>(korva::probe::numberOrExit<long long>(argv[2]));
  KorvaIO::VoidResponse response;
  if (!SystemIO::WriteLED(dir, brightness, response)) korva::probe::fail(response, "ERROR ");
  return 0;
}

int readFile(int argc, char** argv) {
  if (argc != 2) {
    std::cout << "Missing argument. Usage: ./probe_read_file path_to_file" << std::endl;
    return 1;
  }
  // A missing, unreadable or folder path must not pass for an empty file.
  std::string text;
  if (!KorvaIO::Util::File::ReadFile(argv[1], text)) {
    std::cout << "ERROR: cannot read " << argv[1] << std::endl;
    return korva::probe::kFailureStatus;
  }
  std::cout << "File content: " << text << std::endl;
  return 0;
}

// Both library calls sit in one try block, so an exception from either becomes a message and a
// failure status. Lines printed before the exception stay on screen.
int machineId(int, char**) {
  try {
    const std::string id = KorvaIO::Util::Sys::probe_machine_id();
    std::cout << "Machine ID: " << id << std::endl;
    // The name is asked for twice, so a result that differs between calls would show.
    for (int i = 0; i < 2; ++i) {
      const std::string name = KorvaIO::Util::Sys::GetMachineName('-');
      std::cout << "Machine Name: " << name << std::endl;
    }
  } catch (const std::exception& e) {
    // The identity could not be read or stored.
    std::cout << "ERROR: " << e.what() << std::endl;
    return korva::probe::kFailureStatus;
  }
  return 0;
}

struct Row {
  const char* name;
  // All tools share main's signature so that one table can hold them; those without arguments
  // leave the parameters unnamed.
  int (*run)(int, char**);
};

// Stands after the functions because it takes their addresses. A new tool needs its function above
// and a row here.
constexpr Row kRows[] = {
    {"probe_sys_network", network},     {"probe_sys_cpu_load", cpuLoad},
    {"probe_sys_adc", adc},             {"probe_sys_gpio_read", gpioRead},
    {"probe_sys_disk", disk},           {"probe_sys_memory", memory},
    {"probe_sys_temperature", temperature}, {"probe_sys_gpio_write", gpioWrite},
    {"probe_sys_led", led},             {"probe_read_file", readFile},
    {"probe_machine_id", machineId},
};

// Resolved before main starts, so main can call through it directly.
const Row& kRow = korva::probe::select(kRows);

}  // namespace

int main(int argc, char** argv) { return kRow.run(argc, argv); }
