// The BME680 probes: reading loops with a rate report, the self test and the ping.
#include <cstdint>
#include <iostream>

#include "ENV/ENV.hpp"
#include "korva/probe/probe.hpp"

namespace {

namespace probe = korva::probe;
using KorvaIO::ENV::BME680;

// Tph to Gas are loops that end only on a failed read; Check and Ping run once.
enum class Tool { Tph, Pressure, Humidity, Temperature, Gas, Check, Ping };

struct Row {
  const char* name;
  Tool tool;
  const char* banner;     // followed by the bus path; nullptr: none
  std::int32_t interval;  // passes per rate report of the read loops
};

// The one-shot tools carry interval 0 because they never build a RateReport. Gas has interval 1,
// so it prints each reading, while the other loops print one in a hundred.
constexpr Row kRows[] = {
    {"probe_env_read_tph", Tool::Tph, "Reading temperature, pressure and humidty from BME680 @ ", 100},
    {"probe_env_read_pressure", Tool::Pressure, "Reading air pressure from env BME680 @ ", 100},
    {"probe_env_read_humidity", Tool::Humidity, nullptr, 100},
    {"probe_env_read_temperature", Tool::Temperature, nullptr, 100},
    {"probe_env_read_gas", Tool::Gas, nullptr, 1},
    {"probe_env_check", Tool::Check, "Performing self test on ENV BME680 @ ", 0},
    {"probe_env_ping", Tool::Ping, "Pinging ENV BME680 @ ", 0},
};
// The one row this program runs; readLoop and main take the tool, the banner and the interval from
// it.
const Row& kRow = probe::select(kRows);

// Reads until a read fails, which ends the tool with the library's message.
template <class Response, class Read, class Print>
[[noreturn]] void readLoop(Read read, Print print) {
  Response response{};
  // Built after Init, right before the loop, so that start-up time stays out of the first rate.
  probe::RateReport rate(kRow.interval);
  for (;;) {
    if (!read(response)) probe::fail(response);
    if (rate.pass()) {
      rate.print(std::cout, "\nIteration: ");
      // Prints the reading of the current pass alone: with interval 100 the 99 readings before it
      // are dropped, not averaged.
      print(response);
    }
  }
}

void single(const char* label, const KorvaIO::ValueResponse<float>& r) { std::cout << label << r.value << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  KorvaIO::ENV::Factory factory;
  auto env = probe::create<BME680>(factory, KorvaIO::ENV::Devices::BME680);
  auto config = KorvaIO::ENV::BME680_Config::Default();
  // Must come before the banner and Init, so that both use the path given on the command line.
  probe::replacePath(argc, argv, config.device.i2c_bus);
  // A null banner has to be skipped, since streaming a null char pointer is undefined.
  if (kRow.banner) std::cout << kRow.banner << config.device.i2c_bus << std::endl;
  KorvaIO::VoidResponse response;
  if (!env->Init(config, response)) probe::fail(response);

  using Value = KorvaIO::ValueResponse<float>;
  // The read cases need no break because readLoop is [[noreturn]]. If it ever came to return,
  // control would fall into the next case and start another loop.
  switch (kRow.tool) {
    case Tool::Tph:
      readLoop<KorvaIO::ArrayResponse<float, 3>>([&](auto& r) { return env->ReadTPH(r); },
                                                 [](const auto& r) {
                                                   // The array holds temperature, pressure and humidity
                                                   // in that order; the labels rely on these positions.
                                                   std::cout << "Temperature [°C]: " << r.value[0]
                                                             << "\nPressure [Pa]: " << r.value[1]
                                                             << "\nHumidity [%]: " << r.value[2] << std::endl;
                                                 });
    case Tool::Pressure:
      readLoop<Value>([&](auto& r) { return env->ReadPressure(r); },
                      [](const auto& r) { single("Pressure [Pa]: ", r); });
    case Tool::Humidity:
      readLoop<Value>([&](auto& r) { return env->ReadHumidity(r); },
                      [](const auto& r) { single("Humidity [%]: ", r); });
    case Tool::Temperature:
      readLoop<Value>([&](auto& r) { return env->ReadTemperature(r); },
                      [](const auto& r) { single("Temperature [°C]: ", r); });
    case Tool::Gas:
      readLoop<Value>([&](auto& r) { return env->ReadGasResistance(r); },
                      [](const auto& r) { single("Gas Resistance: ", r); });
    case Tool::Check:
      // A failure prints the library's message and exits with kFailureStatus; a success leaves the
      // switch and returns 0.
      if (!env->SelfTest(response)) probe::fail(response);
      break;
    case Tool::Ping:
      if (!env->Ping(response)) probe::fail(response);
      break;
  }
  std::cout << "Ping was successful!" << std::endl;
  return 0;
}
