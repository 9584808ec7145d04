// The RCWL-1005 probes: a distance loop that ends at the first failed read, and the ping.
#include <iostream>

#include "SON/SON.hpp"
#include "korva/probe/probe.hpp"

namespace {

namespace probe = korva::probe;

// Sets up one RCWL-1005 and either pings it once or prints its distance until a read fails. Both
// tools share the path through configuration and Init; the port and timing must be in the
// configuration before Init receives it.
enum class Tool { Read, Ping };

struct Row {
  const char* name;
  Tool tool;
};

constexpr Row kRows[] = {
    {"probe_sonar_read", Tool::Read},
    {"probe_sonar_ping", Tool::Ping},
};
const Row& kRow = probe::select(kRows);

}  // namespace

int main(int argc, char** argv) {
  KorvaIO::SON::Factory factory;
  auto sonar = probe::create<KorvaIO::SON::RCWL1005>(factory, KorvaIO::SON::Devices::RCWL1005);
  auto config = KorvaIO::SON::RCWL1005_Config::Default();
  probe::replacePath(argc, argv, config.settings.port);
  // Only the distance loop changes these three settings; the ping runs with the defaults.
  if (kRow.tool == Tool::Read) {
    config.ping_wait_ms = 80;
    config.temperature_c = 22;
    config.read_timeout_ms = 100;
  }
  std::cout << "Pinging Sonar Sensor @ " << config.settings.port << std::endl;
  KorvaIO::VoidResponse response;
  if (!sonar->Init(config, response)) probe::fail(response);

  if (kRow.tool == Tool::Ping) {
    if (!sonar->Ping(response)) probe::fail(response);
    std::cout << "Ping was successful!" << std::endl;
    return 0;
  }
  KorvaIO::ValueResponse<float> distance{};
  for (;;) {
    // This is the loop's only way out: the first failed read ends the tool through fail.
    if (!sonar->ReadDistance(distance)) probe::fail(distance);
    probe::stamp(std::cout, distance) << "ReadDistance [mm]:\t " << distance.value << std::endl;
  }
}
