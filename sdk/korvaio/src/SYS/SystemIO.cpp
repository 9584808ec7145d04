/*
 * Runs each board reading and pin write as a body under SafeCall, so an exception becomes a failed
 * response and a normal return a successful one. Init starts the CPU sampler and fills the ADC
 * streams and network entries of the shared SystemIO_Resources; the CPU, network and ADC reads
 * draw on that state and depend on an earlier Init. GPIO operations keep nothing between calls:
 * they open the chip, request one line, transfer a value and close both descriptors. Constructors
 * and the destructor count the live objects that keep the sampler running.
 */
#include "SYS/SystemIO.hpp"

#include <fcntl.h>
#include <linux/gpio.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Util/File.hpp"
#include "Util/Func.hpp"

namespace hio = korva::hostio;
using KorvaIO::Util::Func::SafeCall;

namespace KorvaIO::SYS {

SystemIO_Config SystemIO_Config::Default() {
  SystemIO_Config c;
  c.cpu_period_ms = 1000;
  // Channels 0 to 19, so the paths run from in_voltage0_raw to in_voltage19_raw. These strings
  // also become the keys of adc_streams, so ReadADCPin must be given the same spelling.
  for (int ch = 0; ch < 20; ++ch) {
    c.pin_settings.adc_files.push_back("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(ch) + "_raw");
  }
  return c;
}

SystemIO_Resources& SystemIO_Resources::getInstance() {
  static SystemIO_Resources instance;
  return instance;
}

SystemIO::SystemIO() {
  auto& r = SystemIO_Resources::getInstance();
  std::lock_guard<std::mutex> g(r.users_lock);
  ++r.users;
}

// A copy is one more live object. Delegating to the default constructor counts it, which balances
// the decrement in its destructor; without that, destroying a copy could stop the sampler under an
// object still in use.
SystemIO::SystemIO(const SystemIO&) : SystemIO() {}

SystemIO::~SystemIO() {
  auto& r = SystemIO_Resources::getInstance();
  std::lock_guard<std::mutex> g(r.users_lock);
  // The count and the stop share one lock, so no new object can be counted between them. With two
  // objects, the first destructor leaves 1 and sampling goes on; the second reaches 0 and stops
  // it. A later object has to call Init to start it again.
  if (--r.users == 0) r.cpu_reader.StopReading();
}

bool SystemIO::Init(const SystemIO_Config& config, KorvaIO::VoidResponse& response) {
  return SafeCall(
      [&] {
        auto& r = SystemIO_Resources::getInstance();
        r.cpu_reader.StartReading(config.cpu_period_ms);
        // A counter table that cannot be read fails Init, after the ADC channels are opened.
        std::string network_error;
        try {
          for (const std::string& name : networkLoad::scanNetworkDevices("/proc/net/dev")) {
            // emplace leaves an existing entry alone, so a repeated Init only adds devices that
            // were not known before.
            r.network.emplace(name, networkLoad("/proc/net/dev", name));
          }
        } catch (const std::exception& e) {
          network_error = e.what();
        }
        for (const std::string& path : config.pin_settings.adc_files) {
          // A stream is stored even when its file did not open. Init still succeeds then, and
          // ReadADCPin reports the failure for that channel.
          if (r.adc_streams.count(path)) continue;
          r.adc_streams.emplace(path, KorvaIO::Util::File::OpenFileStream(path));
        }
        if (!network_error.empty()) throw std::runtime_error(network_error);
      },
      response);
}

bool SystemIO::ReadCPULoad(KorvaIO::ValueResponse<float>& response) {
  return SafeCall([&] { response.value = SystemIO_Resources::getInstance().cpu_reader.LatestCPUAvg(); }, response);
}

bool SystemIO::ReadCPULoad(KorvaIO::MapResponse<std::string, float>& response) {
  return SafeCall(
      [&] {
        auto loads = SystemIO_Resources::getInstance().cpu_reader.LatestCPUUsage();
        // An empty table is reported as a failure, and response.value keeps its former content.
        if (loads->empty()) throw std::runtime_error("CPU load not available yet");
        response.value = *loads;
      },
      response);
}

bool SystemIO::ReadCPULoad(KorvaIO::MapResponse<std::string, std::vector<float>>& response) {
  return SafeCall(
      [&] {
        auto loads = SystemIO_Resources::getInstance().cpu_reader.LatestCPUUsageDetailed();
        if (loads->empty()) throw std::runtime_error("CPU load not available yet");
        response.value = *loads;
      },
      response);
}

bool SystemIO::ReadRAMUsage(KorvaIO::ValueResponse<float>& response) {
  return SafeCall([&] { response.value = SystemIO_Resources::getInstance().memory.getCurrentMemUsageInPercent(); },
                  response);
}

bool SystemIO::ReadCPUTemperature(KorvaIO::ValueResponse<float>& response) {
  return SafeCall(
      [&] {
        const long long t = linuxUtil::getTemperature("thermal_zone0");
        // Scales by a thousandth: a reading of 45500 becomes 45.5.
        response.value = static_cast<float>(t) * 0.001f;
      },
      response);
}

bool SystemIO::ReadDiskSpace(KorvaIO::ArrayResponse<unsigned long long, 3>& response) {
  return SafeCall(
      [&] {
        const auto space = linuxUtil::getFreeDiskSpace("/");
        // A 0 in the first element is taken as a failed query, so it is not passed on as a
        // measurement.
        if (space[0] == 0) throw std::runtime_error("Failed to read the disk space of /");
        response.value = space;
      },
      response);
}

bool SystemIO::ReadNetworkDevices(KorvaIO::ValueResponse<std::vector<std::string>>& response) {
  return SafeCall(
      [&] {
        // The response may be reused, and push_back would append to the old names. The new names
        // come out sorted, since network is an ordered map.
        response.value.clear();
        for (const auto& entry : SystemIO_Resources::getInstance().network) response.value.push_back(entry.first);
      },
      response);
}

bool SystemIO::ReadNetworkDeviceParameter(std::string device, NetworkParameter parameter,
                                          KorvaIO::ArrayResponse<unsigned long long, 2>& response) {
  return SafeCall(
      [&] {
        auto& network = SystemIO_Resources::getInstance().network;
        auto it = network.find(device);
        if (it == network.end()) throw std::runtime_error("Invalid device name: " + device);
        // A number outside the enumerators, such as 16, makes at() throw, which SafeCall turns
        // into a failed response.
        const std::string& name = NetworkParameterStringMap.at(parameter);
        // Element 0 is the total since startup and element 1 the rate. If the second call throws,
        // element 0 has already been replaced although the response reports failure.
        response.value[0] = it->second.getParamSinceStartup(name);
        response.value[1] = it->second.getParamPerSecond(name);
      },
      response);
}

bool SystemIO::ReadADCPin(std::string adc_file, KorvaIO::ValueResponse<unsigned short>& response) {
  return SafeCall(
      [&] {
        // at() throws for a path that Init did not register; files are not opened on demand here.
        auto stream = SystemIO_Resources::getInstance().adc_streams.at(adc_file);
        if (!stream->is_open()) throw std::runtime_error("Failed to open ADC file " + adc_file);
        // A failed earlier read must not make the channel read 0 forever.
        stream->clear();
        const unsigned short v = KorvaIO::Util::File::ReadUInt16FromFileStream(stream);
        // The read returns 0 both for a true 0 and for text that does not parse; only the stream's
        // fail state tells them apart.
        if (stream->fail()) throw std::runtime_error("No value in ADC file " + adc_file);
        response.value = v;
      },
      response);
}

namespace {

int OpenChip(unsigned char chip, std::string& path) {
  path = "/dev/gpiochip" + std::to_string(chip);
  // Read-only access is enough for outputs too, because values are set through the line's own
  // descriptor. The caller owns the descriptor returned here.
  const int fd = hio::open(path, O_RDONLY);
  if (fd < 0) {
    throw std::runtime_error("Failed to open " + path + "(check permissions)! Error code " + std::to_string(errno));
  }
  return fd;
}

// On success the caller holds two descriptors, the chip's and the returned line's, and must close
// both. On failure chip_fd is closed here before the throw, so the caller must not close it again.
int RequestLine(int chip_fd, unsigned char line, uint32_t flags, bool value) {
  gpiohandle_request req;
  // Zeroing also supplies the terminator of consumer_label, since strncpy below is given one byte
  // less than the array.
  std::memset(&req, 0, sizeof req);
  req.lineoffsets[0] = line;
  req.flags = flags;
  // An output line starts at this level as soon as it is requested; an input request does not use
  // it.
  req.default_values[0] = value ? 1 : 0;
  std::strncpy(req.consumer_label, "unnamed", sizeof req.consumer_label - 1);
  req.lines = 1;
  if (hio::ioctl(chip_fd, GPIO_GET_LINEHANDLE_IOCTL, &req) < 0) {
    const int err = errno;
    hio::close(chip_fd);
    throw std::runtime_error("Failed to issue GPIO_GET_LINEHANDLE_IOCTL! Errorx1 code " + std::to_string(err));
  }
  return req.fd;
}

}  // namespace

bool SystemIO::ReadGPIOPin(unsigned char chip, unsigned char line, KorvaIO::ValueResponse<bool>& response) {
  return SafeCall(
      [&] {
        std::string path;
        const int chip_fd = OpenChip(chip, path);
        const int line_fd = RequestLine(chip_fd, line, GPIOHANDLE_REQUEST_INPUT, false);
        gpiohandle_data data;
        std::memset(&data, 0, sizeof data);
        if (hio::ioctl(line_fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) == -1) {
          // errno is saved first because the closes may overwrite it.
          const int err = errno;
          hio::close(line_fd);
          hio::close(chip_fd);
          throw std::runtime_error("Failed to issue GPIOHANDLE_GET_LINE_VALUES_IOCTL! Errorx2 code " +
                                   std::to_string(err));
        }
        response.value = data.values[0] != 0;
        hio::close(line_fd);
        hio::close(chip_fd);
      },
      response);
}

bool SystemIO::ReadResetButton(KorvaIO::ValueResponse<bool>& response) { return ReadGPIOPin(7, 8, response); }

bool SystemIO::WriteGPIOPin(unsigned char chip, unsigned char line, bool value, KorvaIO::VoidResponse& response) {
  return SafeCall(
      [&] {
        std::string path;
        const int chip_fd = OpenChip(chip, path);
        // The request already carries the value, so the line does not pass through the opposite
        // level before the explicit set below.
        const int line_fd = RequestLine(chip_fd, line, GPIOHANDLE_REQUEST_OUTPUT, value);
        gpiohandle_data data;
        std::memset(&data, 0, sizeof data);
        data.values[0] = value ? 1 : 0;
        if (hio::ioctl(line_fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) == -1) {
          const int err = errno;
          hio::close(line_fd);
          hio::close(chip_fd);
          throw std::runtime_error("Failed to issue GPIOHANDLE_SET_LINE_VALUES_IOCTL! Error code " +
                                   std::to_string(err));
        }
        // Closing the line's descriptor releases the line, so a later call can request it again.
        hio::close(line_fd);
        hio::close(chip_fd);
      },
      response);
}

bool SystemIO::WriteLED(std::string led_dir, unsigned char brightness, KorvaIO::VoidResponse& response) {
  return SafeCall(
      [&] {
        const std::string file = led_dir + "/brightness";
        // Checking the directory first separates an absent LED from one whose brightness cannot be
        // written.
        if (!KorvaIO::Util::File::FileExists(led_dir)) throw std::runtime_error("No LED " + led_dir);
        // to_string takes the brightness as a number, so 255 is written as the text "255" and not
        // as one raw byte.
        if (!KorvaIO::Util::File::WriteFile(file, std::to_string(brightness).c_str())) {
          throw std::runtime_error("Failed to write " + file);
        }
      },
      response);
}

bool SystemIO::WriteUserLED(unsigned char brightness, KorvaIO::VoidResponse& response) {
  return WriteLED("/sys/class/leds/led-user", brightness, response);
}

}  // namespace KorvaIO::SYS
