/*
 * Reads distances from 7-byte frames arriving on a serial port. Init opens the port and stores it
 * as a record in a list shared by all RCWL1005 objects; the other port methods reach it through
 * state(), which throws until Init has succeeded. Both read methods collect bytes in a buffer of
 * their own and let scan_frames cut valid frames from its front, with waitForFrame adding bytes
 * until one is complete or the limit passes. SafeCall turns exceptions into a false result with a
 * message.
 */
#include "SON/devices/RCWL1005/RCWL1005.hpp"

#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "Util/FailureLines.hpp"
#include "Util/Func.hpp"
#include "Util/UART_io.hpp"

namespace KorvaIO::SON {

using KorvaIO::Util::Func::SafeCall;
namespace SerialIO = KorvaIO::Util::SerialIO;

// Records are appended and not removed here, so an index held by one device stays valid while
// others are initialised.
std::vector<std::shared_ptr<RCWL1005_Resources>> _rcwl1005_resources;

namespace {

const unsigned char kHeader[4] = {0x5A, 0x5A, 0x45, 0x02};

bool hasHeader(const std::vector<unsigned char>& bytes)
{
  return bytes.size() >= 4 && std::equal(kHeader, kHeader + 4, bytes.begin());
}

}  // namespace

RCWL1005_Config RCWL1005_Config::Default()
{
  RCWL1005_Config c;
  c.settings.port = "/dev/ttySTM1";
  c.ping_wait_ms = 50;
  c.temperature_c = 20;
  c.read_timeout_ms = 100;
  return c;
}

RCWL1005_Resources& RCWL1005::state()
{
  if (!initialised_ || resource_index >= _rcwl1005_resources.size() || !_rcwl1005_resources[resource_index] ||
      !_rcwl1005_resources[resource_index]->uart)
    throw std::runtime_error("ERROR: RCWL1005 not initialised. Call Init() first.");
  return *_rcwl1005_resources[resource_index];
}

bool RCWL1005::Init(const KorvaIO::ConfigBase& cfg, KorvaIO::VoidResponse& response)
{
  return SafeCall(
      [&] {
        const auto& own = dynamic_cast<const RCWL1005_Config&>(cfg);
        // Cleared after the cast but before the port is opened: a config of the wrong type leaves
        // the old connection in use, a port that fails to open leaves the device uninitialised.
        initialised_ = false;
        config = std::make_shared<RCWL1005_Config>(own);
        auto record = std::make_shared<RCWL1005_Resources>();
        // VTIME counts tenths of a second in one byte: 100 ms gives 1, 99 gives 0 and 65535 is
        // capped at 255.
        const unsigned int vtime = std::min(255u, static_cast<unsigned int>(config->read_timeout_ms) / 100u);
        record->uart = std::make_shared<KorvaIO::Util::UART>(config->settings.port, B9600, B9600, 0x4000u, 5u,
                                                             0xCB0u, 0u, 0, static_cast<unsigned char>(vtime));
        resource_index = static_cast<uint16_t>(_rcwl1005_resources.size());
        _rcwl1005_resources.push_back(record);
        initialised_ = true;
      },
      response);
}

bool RCWL1005::Ping(KorvaIO::VoidResponse& response)
{
  return SafeCall(
      [&] {
        RCWL1005_Resources& res = state();
        const int fd = res.uart->fd;
        // Drops stale input and unsent output. Neither the write nor the read is checked, so Ping
        // reports success even when the sensor stays silent.
        tcflush(fd, TCIOFLUSH);
        (void)!SerialIO::Write(fd, &res.ping_request, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(config->ping_wait_ms));
        (void)!SerialIO::Read(fd, res.ping_reply, sizeof(res.ping_reply));
      },
      response);
}

uint8_t RCWL1005::calculate_checksum(const std::vector<unsigned char>& frame)
{
  unsigned int sum = 0;
  // For 5A 5A 45 02 03 E8 the sum is 0x1E6, which leaves 0xE6.
  for (std::size_t i = 0; i < 6 && i < frame.size(); ++i) sum += frame[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

bool RCWL1005::parse_frame(const std::vector<unsigned char>& frame, uint16_t& distance, uint8_t& checksum)
{
  // distance and checksum are written once size and header fit, even if the sum then turns out
  // wrong; use them as a reading only on true.
  if (frame.size() != kFrameSize || !hasHeader(frame)) return false;
  distance = static_cast<uint16_t>(frame[4] * 256 + frame[5]);
  checksum = frame[6];
  return frame[6] == calculate_checksum(frame);
}

bool RCWL1005::scan_frames(std::vector<unsigned char>& buffer, uint16_t& distance)
{
  while (buffer.size() >= kFrameSize) {
    // Dropping a single byte at a time finds a header at any offset in the noise.
    if (!hasHeader(buffer)) {
      buffer.erase(buffer.begin());
      continue;
    }
    std::vector<unsigned char> frame(buffer.begin(), buffer.begin() + kFrameSize);
    uint8_t checksum = 0;
    buffer.erase(buffer.begin(), buffer.begin() + kFrameSize);
    // A line of damaged frames is told as one spell of the port's failures.
    auto device = [this] { return "RCWL1005 " + (config ? config->settings.port : std::string("sensor")); };
    if (parse_frame(frame, distance, checksum)) {
      if (Util::FailureLines::AnyFailing()) Util::FailureLines::Succeeded(device(), "frame");
      return true;
    }
    std::string line = "Invalid checksum, frame discarded: ";
    char hex[4];
    for (unsigned char b : frame) {
      std::snprintf(hex, sizeof hex, "%x ", b);
      line += hex;
    }
    Util::FailureLines::Failed(device(), "frame", line);
  }
  return false;
}

uint16_t RCWL1005::waitForFrame(int fd, std::vector<unsigned char>& buffer)
{
  // Never shorter than one read time-out.
  const int limitMs = std::max<int>(kReadLimitMs, config->read_timeout_ms + 100);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    unsigned char byte = 0;
    if (SerialIO::Read(fd, &byte, 1) != 1) {
      // VTIME 0 returns at once; do not spin on a silent port.
      SerialIO::WaitReadable(fd, 10);
      continue;
    }
    // Scanning after each byte stops the read at the end of a frame, so later frames stay in the
    // port for the next call.
    buffer.push_back(byte);
    uint16_t distance = 0;
    if (scan_frames(buffer, distance)) return distance;
  }
  throw std::runtime_error("ERROR: No valid distance frame received within " + std::to_string(limitMs) + " ms");
}

bool RCWL1005::ReadDistance(KorvaIO::ValueResponse<float>& response)
{
  return SafeCall(
      [&] {
        std::vector<unsigned char> buffer;
        response.value = static_cast<float>(waitForFrame(state().uart->fd, buffer));
      },
      response);
}

bool RCWL1005::ReadNewestDistance(KorvaIO::ValueResponse<float>& response)
{
  return SafeCall(
      [&] {
        const int fd = state().uart->fd;
        // Only what is waiting now: a sensor that keeps sending cannot hold the caller here.
        std::vector<unsigned char> buffer(static_cast<std::size_t>(SerialIO::BytesWaiting(fd)));
        const ssize_t n = buffer.empty() ? 0 : SerialIO::Read(fd, buffer.data(), buffer.size());
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        bool found = false;
        uint16_t newest = 0;
        // Keeps going past each valid frame, so the last one wins; a cut-off tail stays in buffer
        // and is used only when no valid frame was found.
        for (uint16_t distance = 0; scan_frames(buffer, distance);) {
          newest = distance;
          found = true;
        }
        // A frame cut off at the end of what was waiting is completed by the wait.
        response.value = static_cast<float>(found ? newest : waitForFrame(fd, buffer));
      },
      response);
}

}  // namespace KorvaIO::SON
