// Shows what a vital-signs radar on the second serial port reports, one screen per frame.
// The library has no device class for it: the tool sets the port up itself and only cuts the
// byte stream into frames with the library's sentence reader.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include <korva/hostio.hpp>

#include "Util/UART.hpp"
#include "korva/probe/probe.hpp"
#include "vital_radar.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "/dev/ttySTM0";
constexpr int kTimeoutMs = 1000;

// 115200 baud, 8N1, a read blocking until one byte is there.
void configure(int fd) {
  termios tty;
  std::memset(&tty, 0, sizeof tty);
  tty.c_iflag = IUTF8;
  tty.c_oflag = OPOST | ONLCR;
  tty.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
  tty.c_lflag = 0;
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  cfsetispeed(&tty, B115200);
  cfsetospeed(&tty, B115200);
  tcsetattr(fd, TCSANOW, &tty);
}

}  // namespace

int main() {
  korva::probe::radar::VitalRadarMessage message;
  // Not our controlling terminal, whatever the session.
  const int fd = korva::hostio::open(kPort, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::cout << "ERROR: failed to open serial port." << std::endl;
    return korva::probe::kFailureStatus;
  }
  if (!isatty(fd)) {
    std::cout << "ERROR: file handle is not tty." << std::endl;
    korva::hostio::close(fd);
    return korva::probe::kFailureStatus;
  }
  configure(fd);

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
