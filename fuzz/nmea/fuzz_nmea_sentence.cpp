// Sentence checker and parser on arbitrary input: as a whole NUL-terminated text and as the
// 119-character line the engine's reader would hand over. Everything must stay in bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "GNSS/NMEA_GNSS.hpp"

namespace {

class Engine : public NMEA_GNSS {
 public:
  Engine() : NMEA_GNSS(-1) {}
  bool startLogger() override { return false; }
  bool stopLogger() override { return false; }
  bool readLoggerStatus() override { return false; }
  bool standby() override { return false; }
  bool wakeup() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Engine engine;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  engine.parseNMEA(text.data());

  char line[NMEA_GNSS::kLineSize];
  const size_t n = size < NMEA_GNSS::kLineSize - 1 ? size : NMEA_GNSS::kLineSize - 1;
  std::memcpy(line, data, n);
  line[n] = '\0';
  if (engine.parseNMEA(line)) {
    char out[NMEA_GNSS::kBuildSize];
    engine.build(out, engine.lastTalkerId, engine.lastSentenceId);
  }
  for (const char* pattern : {"$G*GGA", "$PMTK001,185,3*3C", "*", "$PSRF195"}) strStartsWith(line, pattern);
  engine.onList(line, engine.knownSentenceList);
  return 0;
}
