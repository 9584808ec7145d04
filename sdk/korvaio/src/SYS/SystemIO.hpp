// The board itself: ADC files, GPIO lines (the reset button among them), LEDs and the
// board-health readings. All SystemIO objects share one process-wide resource record.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Response.hpp"
#include "SYS/CPUReader.hpp"
#include "SYS/MemoryLoad.hpp"
#include "SYS/NetworkLoad.hpp"

namespace KorvaIO::SYS {

struct PINSettings {
  std::vector<std::string> adc_files;
};

struct SystemIO_Config {
  int cpu_period_ms;
  PINSettings pin_settings;

  static SystemIO_Config Default();
};

// A fixed underlying type: any int is a value of it, so an unmapped one is an error, not UB.
enum NetworkParameter : int {
  RXbytes = 0,
  RXpackets,
  RXerrs,
  RXdrop,
  RXfifo,
  RXframe,
  RXcompressed,
  RXmulticast,
  TXbytes,
  TXpackets,
  TXerrs,
  TXdrop,
  TXfifo,
  TXcolls,
  TXcarrier,
  TXcompressed
};

static const std::map<NetworkParameter, std::string> NetworkParameterStringMap = {
    {RXbytes, "RXbytes"},     {RXpackets, "RXpackets"}, {RXerrs, "RXerrs"},
    {RXdrop, "RXdrop"},       {RXfifo, "RXfifo"},       {RXframe, "RXframe"},
    {RXcompressed, "RXcompressed"}, {RXmulticast, "RXmulticast"}, {TXbytes, "TXbytes"},
    {TXpackets, "TXpackets"}, {TXerrs, "TXerrs"},       {TXdrop, "TXdrop"},
    {TXfifo, "TXfifo"},       {TXcolls, "TXcolls"},     {TXcarrier, "TXcarrier"},
    {TXcompressed, "TXcompressed"}};

class SystemIO_Resources {
 public:
  static SystemIO_Resources& getInstance();

  CPUReader cpu_reader;
  std::unordered_map<std::string, std::shared_ptr<std::ifstream>> adc_streams;
  memoryLoad memory{"/proc/meminfo", "/proc/self/status", "/proc/self/"};
  std::map<std::string, networkLoad> network;

  // Live SystemIO objects: the sampler stops when the last one goes.
  std::mutex users_lock;
  int users = 0;

 private:
  SystemIO_Resources() = default;
};

class SystemIO {
 public:
  SystemIO();
  SystemIO(const SystemIO&);
  SystemIO& operator=(const SystemIO&) = default;
  // Stops CPU sampling when no other SystemIO object is left.
  ~SystemIO();

  bool Init(const SystemIO_Config& config, KorvaIO::VoidResponse& response);
  bool ReadCPULoad(KorvaIO::ValueResponse<float>& response);
  bool ReadCPULoad(KorvaIO::MapResponse<std::string, float>& response);
  bool ReadCPULoad(KorvaIO::MapResponse<std::string, std::vector<float>>& response);
  bool ReadRAMUsage(KorvaIO::ValueResponse<float>& response);
  bool ReadCPUTemperature(KorvaIO::ValueResponse<float>& response);
  bool ReadDiskSpace(KorvaIO::ArrayResponse<unsigned long long, 3>& response);
  bool ReadNetworkDevices(KorvaIO::ValueResponse<std::vector<std::string>>& response);
  bool ReadNetworkDeviceParameter(std::string device, NetworkParameter parameter,
                                  KorvaIO::ArrayResponse<unsigned long long, 2>& response);

  static bool ReadADCPin(std::string adc_file, KorvaIO::ValueResponse<unsigned short>& response);
  static bool ReadGPIOPin(unsigned char chip, unsigned char line, KorvaIO::ValueResponse<bool>& response);
  static bool ReadResetButton(KorvaIO::ValueResponse<bool>& response);
  static bool WriteGPIOPin(unsigned char chip, unsigned char line, bool value, KorvaIO::VoidResponse& response);
  static bool WriteLED(std::string led_dir, unsigned char brightness, KorvaIO::VoidResponse& response);
  static bool WriteUserLED(unsigned char brightness, KorvaIO::VoidResponse& response);
};

}  // namespace KorvaIO::SYS
