// Per-interface counters of "/proc/net/dev". One shared parser re-reads the table on request,
// at most once per second, and keeps the newest sample and the one before; each networkLoad
// reports one device's counters from it. Network operations run on one thread at a time.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace KorvaIO::SYS {

class networkLoad {
 public:
  enum networkParam {
    RXbytes, RXpackets, RXerrs, RXdrop, RXfifo, RXframe, RXcompressed, RXmulticast,
    TXbytes, TXpackets, TXerrs, TXdrop, TXfifo, TXcolls, TXcarrier, TXcompressed
  };

  class networkParser {
   public:
    using Counters = std::unordered_map<std::string, unsigned long long>;
    using Sample = std::map<std::string, Counters>;
    using Clock = std::chrono::steady_clock;

    networkParser();
    static std::shared_ptr<networkParser> getNetworkParser();

    // Re-reads the file; with cached true not within one second of the last timed re-read.
    // A file that does not open, or a line that does not parse, throws and leaves both samples
    // as they were; until a read succeeds, requests within that second throw too.
    void parse(const std::string& file, bool cached);
    std::list<std::string> getNetworkDevices(std::string file);
    const Counters& getEthObj(const std::string& device) const;
    const Counters& getEthObjOld(const std::string& device) const;
    Clock::time_point getTimeStamp() const { return time_stamp_; }
    Clock::time_point getTimeBefore() const { return time_before_; }
    // Seconds between the reads of the previous and the current sample (0 when they are one).
    double getSampleInterval() const;

   private:
    Clock::time_point time_stamp_;
    Clock::time_point time_before_;
    Clock::time_point previous_time_;
    bool failed_ = false;  // the latest read failed
    Sample current_;
    Sample previous_;

    static std::shared_ptr<networkParser> inst;
  };

  networkLoad(std::string file, std::string device);

  static std::list<std::string> scanNetworkDevices(const std::string& file);
  unsigned long long getParamSinceStartup(std::string name);
  // Increase between the two latest samples divided by the time between their reads.
  unsigned long long getParamPerSecond(std::string name);
  std::string getDeviceName() { return device_; }
  bool isDeviceUp() const { return device_up_; }

  static std::string mapEnumToString(networkParam p);
  // Two decimals of the largest unit the count exceeds (1024 steps): 2047 -> "2.00kByte".
  static std::string getBytesString(unsigned long long bytes);
  static std::string getBitsString(unsigned long long bytes);
  static std::string getBytesPerSeceondString(unsigned long long bytes);
  static std::string getBitsPerSeceondString(unsigned long long bytes);

 private:
  std::string file_;
  std::string device_;
  bool device_up_ = false;
};

}  // namespace KorvaIO::SYS
