// Shows what a vital-signs radar on the second serial port reports, one screen per frame.
// The library has no device class for it: the tool opens the port with the library's serial
// set-up and only cuts the byte stream into frames with the library's sentence reader.
#include <poll.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <korva/hostio.hpp>

#include "Util/UART.hpp"
#include "korva/probe/probe.hpp"
#include "vital_radar.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "/dev/ttySTM0";
constexpr int kTimeoutMs = 1000;

}  // namespace

int main() {
  korva::probe::radar::VitalRadarMessage message;
  int fd = -1;
  try {
    // O_NOCTTY by default: not our controlling terminal, whatever the session.
    fd = KorvaIO::Util::OpenTerminal(kPort, KorvaIO::Util::LineSettings(B115200));
  } catch (const std::runtime_error& e) {
    std::cout << e.what() << std::endl;
    return korva::probe::kFailureStatus;
  }

  KorvaIO::Util::UART uart(fd);
  uart.SetSentenceDenominator("SYTC");
  uart.ExcludeDenominator(false);

  // The reader returns at once when no byte is waiting, so wait on the port first; "Timeout"
  // comes once per second without a frame, not for every partial one.
  auto since = Clock::now();
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    const int left = waited >= kTimeoutMs ? 0 : static_cast<int>(kTimeoutMs - waited);
    pollfd p{fd, POLLIN, 0};
    const int ready = korva::hostio::poll(&p, 1, left);
    // Readable with nothing to read: the line hung up. Wait out the second instead of spinning.
    if (ready > 0 && uart.available() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
    if (uart.waitForSentence(10, false)) {
      korva::probe::radar::ProcessSentence(message, uart.lastSentence(), std::cout);
      since = Clock::now();
    } else if (Clock::now() - since >= std::chrono::milliseconds(kTimeoutMs)) {
      std::cout << "Timeout" << std::endl;
      since = Clock::now();
    }
  }
}
