#include "ZRWReceiver.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace korva_zrw {

using namespace KorvaIO::GNSS;

std::string fixTimeText(const std::tm& utc) {
  char text[32];
  if (std::strftime(text, sizeof text, "%d-%m-%y %H-%M-%S", &utc) == 0) return std::string();
  return text;
}

void takeFix(const Formats::GGAMessage& gga, const Formats::RMCMessage& rmc, ZRWValues& values) {
  values.latitude = gga.latitude;
  values.longitude = gga.longitude;
  values.ortho_height = gga.orthometricHeight;
  values.geoid_height = gga.geoidHeight;
  values.quality = gga.fixQuality;
  values.satellites = gga.satellites;
  values.altitude = gga.orthometricHeight + gga.geoidHeight;
  values.time = fixTimeText(rmc.utcTime);
  values.speed = static_cast<int>(rmc.speedOverGround);
  values.angle = rmc.course;
}

namespace {

// One read that skips sentences failing their checksum or parse. Returns nothing on success,
// else the lines that say why: the library's message, and the last bad line if one came.
template <class Message>
std::optional<std::string> readValid(const std::function<bool(KorvaIO::ValueResponse<Message>&)>& read,
                                     const char* name, int limit_ms, KorvaIO::ValueResponse<Message>& response) {
  const std::string unparsable = std::string("ERROR: Last ") + name + " message could not be parsed: ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::string last_bad;
  for (;;) {
    if (read(response)) return std::nullopt;
    if (response.message.rfind(unparsable, 0) != 0) break;
    last_bad = response.message;
    if (std::chrono::steady_clock::now() >= deadline) return last_bad;
  }
  if (last_bad.empty()) return response.message;
  return response.message + "\n" + last_bad;
}

// Sentence lines end with CR LF; the message ends where the line did.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int runReceiver(Base& receiver, const std::string& uart_path, const ReceiverTiming& timing, std::mutex& lock,
                ZRWValues& values, const ReceiverHooks& hooks) {
  Config config = ErinomeI::DefaultConfig();
  config.settings.port = uart_path;
  std::cout << "Initializing GPS Sensor @ " << uart_path << std::endl;
  KorvaIO::VoidResponse init;
  if (!receiver.Init(config, init)) {
    // Tolerated: the reads below then fail and end the program.
    std::cout << "Failed to initialize nmea gps: " << init.message << std::endl;
  }
  hooks.info("Set GGA and RMC modes");
  std::cout << "GNSS Instance Ready" << std::endl;
  if (!hooks.pause(timing.settle_ms)) return 0;

  int retry = 0;
  while (!hooks.stopping()) {
    std::cout << "Start Reading Data" << std::endl;
    if (retry > kMaxSearchCycles) {
      std::cout << "30 sec time out" << std::endl;
      return EXIT_FAILURE;
    }
    KorvaIO::VoidResponse format;
    if (!receiver.SetReadFormat(Formats::GGA | Formats::RMC, format)) {
      std::cout << "Failed to set read format: " << format.message << std::endl;
    }
    // What queued up since the last cycle is old: the reads take the newest sentences.
    KorvaIO::VoidResponse skip;
    receiver.SkipToNewest(skip);
    KorvaIO::ValueResponse<Formats::RMCMessage> rmc;
    if (auto failure = readValid<Formats::RMCMessage>([&](auto& r) { return receiver.ReadRMC(r); }, "RMC",
                                                      timing.valid_sentence_ms, rmc)) {
      std::cout << trimmed(*failure) << std::endl;
      return EXIT_FAILURE;
    }
    KorvaIO::ValueResponse<Formats::GGAMessage> gga;
    if (auto failure = readValid<Formats::GGAMessage>([&](auto& r) { return receiver.ReadGGA(r); }, "GGA",
                                                      timing.valid_sentence_ms, gga)) {
      std::cout << trimmed(*failure) << std::endl;
      return EXIT_FAILURE;
    }

    KorvaIO::ValueResponse<bool> fixed;
    const bool fix = receiver.IsFixed(fixed) && fixed.value;
    ZRWValues snapshot;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (fix) {
        values.status = 0;
        takeFix(gga.value, rmc.value, values);
      } else {
        values.status = -1;
      }
      snapshot = values;
    }
    if (fix) {
      std::cout << "Fixed!..." << std::endl;
      retry = 1;  // a fix counts as the first try of the next search
    } else {
      ++retry;
      std::cout << "No data. Searching... retry: " << retry << std::endl;
      if (!hooks.pause(timing.search_ms)) return 0;
    }
    hooks.publish(snapshot);
    if (!hooks.pause(hooks.cycle_ms())) return 0;
  }
  return 0;
}

}  // namespace korva_zrw
