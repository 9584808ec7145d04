// Memory totals from a meminfo-format file and small Linux helpers behind the board-health
// readings. Fixed paths are resolved through the board root.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace KorvaIO::SYS {

class memoryLoad {
 public:
  memoryLoad(std::string meminfo_path, std::string status_path, std::string process_dir);

  // false when the meminfo file cannot be read, is larger than a meminfo file is, or tells of
  // more available memory than the total; readings are cached for 100 ms.
  bool parseMemoryFile();
  unsigned long long getTotalMemoryInKB();
  unsigned long long getCurrentMemUsageInKB();
  // Percent, two decimals. Throws std::runtime_error when the meminfo file cannot be read or
  // holds no total.
  float getCurrentMemUsageInPercent();
  unsigned long long getMemoryUsageByThisProcess();
  static unsigned long long getMemoryUsedByProcess(int pid);
  static unsigned long long parseProcessMemoryFile(std::string path);

 private:
  unsigned long long total_ = 0;
  unsigned long long available_ = 0;
  std::string meminfo_path_;
  std::string status_path_;
  std::string process_dir_;
  std::chrono::steady_clock::time_point last_read_{};
  bool last_ok_ = false;
};

class linuxUtil {
 public:
  // The whole seconds of an uptime file's text ("12345.67 54321.00"); false unless its first
  // field is a number of seconds that fits a long long.
  static bool parseUpTime(const std::string& text, unsigned long long& seconds);
  // Milli-degrees Celsius of "/sys/class/thermal/<zone>/temp"; throws on a missing or bad file.
  static long long getTemperature(const std::string& zone);
  // total, free, used bytes of the file system holding path; 0, 0, 0 when statvfs fails.
  static std::array<unsigned long long, 3> getFreeDiskSpace(std::string path);
  static unsigned long long userAvailableFreeSpace();
  static int getProcIdByName(const std::string& name);
  static int killProcessById(int pid, const std::string& name);
  static unsigned long long getSysUpTime();
  static bool startAppAsDaemon();
  static std::string getOSVersion_Signature();
  static std::string getOsVersionString();
  static bool isDeviceOnline(std::string address);
  static unsigned int getNumOfThreadsByThisProcess();
  static unsigned int getNumOfThreadsByPID(int pid);
  static std::string getIFaceMacAddress(std::string iface);
};

}  // namespace KorvaIO::SYS
