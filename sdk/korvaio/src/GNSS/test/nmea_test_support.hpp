#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "GNSS/NMEA_GNSS.hpp"

// An engine without a receiver behind it (no descriptor unless one is given).
class TestEngine : public NMEA_GNSS {
 public:
  explicit TestEngine(int fd = -1) : NMEA_GNSS(fd) {}
  bool startLogger() override { return false; }
  bool stopLogger() override { return false; }
  bool readLoggerStatus() override { return false; }
  bool standby() override { return false; }
  bool wakeup() override { return false; }
};

// "$" + body + "*" + checksum + CR LF.
inline std::string nmea(const std::string& body, const char* start = "$")
{
  unsigned char sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char cs[8];
  std::snprintf(cs, sizeof(cs), "*%02X\r\n", sum);
  return start + body + cs;
}

// A writable copy, as the engine parses in place.
inline std::vector<char> buf(const std::string& s)
{
  std::vector<char> v(s.begin(), s.end());
  v.push_back('\0');
  return v;
}
