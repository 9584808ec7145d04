/*
 * Finds frames in a raw serial byte stream, checks them and turns their data into the fields of
 * one record. Bytes reach recvRadarBytes through nextByte, which serves the bytes put back by
 * dropped frames before it asks the port. A frame that passes is copied into msg and marked by
 * frame_ready, and the decoders read it from there. Each decoder clears the record before it fills
 * in what one report carries, so a caller has to take the values before the next decode. The state
 * number tells which fields count.
 */
#include "RadarIO.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <korva/hostio.hpp>

namespace {
constexpr unsigned char kHeader1 = 0x53;  // 'S'
constexpr unsigned char kHeader2 = 0x59;  // 'Y'
constexpr unsigned char kTail = 0x54;     // 'T'
constexpr unsigned char kEnd = 0x43;      // 'C'
constexpr int kWaitStepMs = 200;

// std::cerr writes each piece on its own, so other threads' output could land inside the line.
void errorLine(std::string line) {
  line += '\n';
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
}
}  // namespace

// The ninth byte from the right-hand layout, the one before 0x54, is the low byte of the sum of
// all bytes ahead of it, so a change to any of those needs a new sum: here 0x53 + 0x59 + 0x01 +
// 0x02 + 0x00 + 0x01 + 0x0F = 0xBF.
const unsigned char BreathHeart60GHz::breath_reset_frame[kFrameSize] = {0x53, 0x59, 0x01, 0x02, 0x00,
                                                                        0x01, 0x0F, 0xBF, 0x54, 0x43};
const unsigned char BreathHeart60GHz::realtime_mode_frame[kFrameSize] = {0x53, 0x59, 0x84, 0x0F, 0x00,
                                                                         0x01, 0x00, 0x40, 0x54, 0x43};
const unsigned char BreathHeart60GHz::sleepstatus_mode_frame[kFrameSize] = {0x53, 0x59, 0x84, 0x0F, 0x00,
                                                                            0x01, 0x01, 0x41, 0x54, 0x43};

BreathHeart60GHz::BreathHeart60GHz(std::string path) : port_path(std::move(path)) {}

BreathHeart60GHz::~BreathHeart60GHz() { closeSerial(); }

// A failure after the open itself leaves fd set, and the first line takes any fd of 0 or more for
// an open port. closeSerial therefore has to come before another try.
int BreathHeart60GHz::openSerial(bool quiet) {
  if (fd >= 0) return fd;
  // No controlling terminal: a hang-up on the line must not signal the program.
  fd = korva::hostio::open(port_path, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    // Saved first, because building the message can change errno.
    const int e = errno;
    if (!quiet) errorLine("Error " + std::to_string(e) + " opening " + port_path + ": " + std::strerror(e));
    return 0;
  }
  struct termios tty {};
  if (tcgetattr(fd, &tty) != 0) {
    const int e = errno;
    if (!quiet) errorLine("Error " + std::to_string(e) + " from tcgetattr: " + std::strerror(e));
    return 0;
  }
  cfsetospeed(&tty, B115200);
  cfsetispeed(&tty, B115200);
  // CSIZE is a field of several bits, so it is cleared here before CS8 is set in it. CLOCAL makes
  // the line ignore the modem control signals, and CREAD turns the receiver on.
  tty.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tty.c_cflag |= CS8 | CREAD | CLOCAL;
  cfmakeraw(&tty);  // blocking reads of at least one byte, no inter-byte time-out
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &tty) != 0) {
    const int e = errno;
    if (!quiet) errorLine("Error " + std::to_string(e) + " from tcsetattr");
    return 0;
  }
  std::cout << "Port open with settings 115200 8N1!" << std::endl;
  std::cout << "Port open!" << std::endl;
  return 1;
}

// May be called again on a closed port. The -1 is what openSerial, readByte and frameWaiting go
// by; the frame in msg and the decoded record stay as they are.
void BreathHeart60GHz::closeSerial() {
  if (fd < 0) return;
  korva::hostio::close(fd);
  fd = -1;
  put_back_.clear();  // what a closed port sent is gone with it
}

// Returns false for a stop, for a passed deadline and for a failed port, but sets port_failed for
// the last alone, which is how a caller tells silence from a lost port.
bool BreathHeart60GHz::readByte(unsigned char& byte) {
  if (fd < 0) {
    port_failed = true;
    return false;
  }
  for (;;) {
    if (stop_ != nullptr && stop_->load()) return false;
    int wait_ms = kWaitStepMs;
    if (frame_limit_ms_ > 0) {
      // The cast drops fractions, so less than 1 ms left counts as time up. With 50 ms left the
      // poll waits 50 ms instead of the full step.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(frame_deadline_ -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = std::min<int>(wait_ms, static_cast<int>(left.count()));
    }
    struct pollfd p {fd, POLLIN, 0};
    const int n = korva::hostio::poll(&p, 1, wait_ms);
    // A signal is no failure. Going round again works out the remaining time afresh, so signals do
    // not stretch the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) break;  // readable, hung up or failed: the read tells
  }
  // End of file (0) and an error (-1) both count as a failed port.
  if (korva::hostio::read(fd, &byte, 1) == 1) return true;
  port_failed = true;
  return false;
}

// Bytes put back are served without a look at the port, the stop flag or the deadline.
bool BreathHeart60GHz::nextByte(unsigned char& byte) {
  if (put_back_.empty()) return readByte(byte);
  byte = put_back_.front();
  put_back_.pop_front();
  return true;
}

// The bytes go in at the front because they came before whatever is still queued: with C left in
// the queue, putting back A B gives A B C again.
void BreathHeart60GHz::putBack(const unsigned char* bytes, std::size_t n) {
  put_back_.insert(put_back_.begin(), bytes, bytes + n);
}

// poll also returns above 0 for a hang-up or an error, hence the test of POLLIN. One waiting byte
// is enough, so the read that follows may still have to wait for the rest of the frame.
bool BreathHeart60GHz::frameWaiting() const {
  if (fd < 0) return false;
  if (!put_back_.empty()) return true;
  struct pollfd p {fd, POLLIN, 0};
  return korva::hostio::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// When no frame comes, msg, count and data_length keep the previous frame, so frame_ready has to
// be checked before they are used.
void BreathHeart60GHz::recvRadarBytes() {
  frame_ready = false;
  port_failed = false;
  // Set once per call, so noise and dropped frames use up the same time limit as the frame that is
  // finally taken.
  frame_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(frame_limit_ms_);
  // The frame after its header: control, command, length, data, sum, 0x54, 0x43.
  unsigned char body[kMaxDataLength + 7];
  for (;;) {
    unsigned char byte = 0;
    do {
      if (!nextByte(byte)) return;
    } while (byte != kHeader1);
    if (!nextByte(byte)) return;
    if (byte != kHeader2) {
      // In 53 53 59 the second 0x53 fails as a second header byte, but is read again as the first
      // one and the header is found.
      putBack(&byte, 1);  // may start the next header
      continue;
    }

    std::size_t got = 0;
    // n is the total that body should hold, not the number still to read: after take(4),
    // take(length + 7) reads length + 3 more. got stays exact when a read fails, so just the bytes
    // received are put back.
    auto take = [&](std::size_t n) {
      for (; got < n; ++got)
        if (!nextByte(body[got])) return false;
      return true;
    };
    // A frame left unfinished (the radar silent past the frame limit, a stop) is dropped; what
    // came of it is searched again next time, it may hold the next header.
    auto unfinished = [&] {
      ++bad_frames;
      putBack(body, got);
    };
    if (!take(4)) return unfinished();
    const int length = body[2] * 256 + body[3];
    // Checked before the data is read: a damaged length can be as high as 65535, which would
    // overrun body.
    bool good = length <= kMaxDataLength;
    if (good) {
      if (!take(static_cast<std::size_t>(length) + 7)) return unfinished();
      // The sum covers the header, control, command, length and data, and its low byte is
      // compared. For realtime_mode_frame it is 0x140, which matches the 0x40 in the frame.
      unsigned int sum = kHeader1 + kHeader2;
      for (int i = 0; i < 4 + length; ++i) sum += body[i];
      good = body[4 + length] == (sum & 0xFF) && body[5 + length] == kTail && body[6 + length] == kEnd;
    }
    if (!good) {
      ++bad_frames;
      // The two header bytes are not put back, so each round moves on in the stream and the same
      // bad header is not found again.
      putBack(body, got);
      continue;
    }
    // With one data byte count is 7: eight bytes go to msg[1] to msg[8], 0x54 lands in msg[7] and
    // 0x43 in msg[8]. At the longest length, 93, the last byte fills msg[100], the end of the
    // array.
    count = length + 6;  // up to and with 0x54; 0x43 is the terminator after it
    std::copy(body, body + count + 1, msg + 1);
    data_length = length;
    frame_ready = true;
    return;
  }
}

void BreathHeart60GHz::resetVal() {
  state = 0;
  activity = 0;
  distance = 0.0f;
  x = y = z = 0.0f;
  heart_rate = 0;
  breath_rate = 0;
  for (int i = 0; i < 5; ++i) heart_wave[i] = breath_wave[i] = 0;
  sleep_value = 0;
  sleep_summary_flag = false;
  for (int& v : sleep_summary) v = 0;
  sleep_quality = 0;
  sleep_quality_time = 0;
  for (int& v : sleep_quality_report) v = 0;
}

// The top bit is a sign and not part of a two's complement number, so it is masked off before the
// division. The range is -327.67 to 327.67.
float BreathHeart60GHz::Byte2Int(unsigned char high, unsigned char low) {
  const unsigned int v = high * 256u + low;
  const float magnitude = static_cast<float>((v & 0x7FFFu) / 100.0);
  return (v & 0x8000u) != 0 ? -magnitude : magnitude;
}

void BreathHeart60GHz::HumanExisFunc() {
  recvRadarBytes();
  decodePresence();
}

// The record is cleared even when the frame is of another class, which leaves state 0. A value
// outside the listed ones, or too few data bytes, also ends in state 0.
void BreathHeart60GHz::decodePresence() {
  resetVal();
  if (!frame_ready || msg[1] != 0x80) return;
  switch (msg[2]) {
    case 0x01:
      if (!holds(1)) break;
      if (data(0) == 0) state = 1;
      if (data(0) == 1) state = 2;
      break;
    case 0x02:
      if (holds(1) && data(0) <= 2) state = 3 + data(0);
      break;
    case 0x03:
      if (!holds(1)) break;
      state = 6;
      activity = data(0);
      break;
    case 0x04:
      if (!holds(2)) break;
      state = 7;
      // Unsigned, unlike the coordinates below: 0x01 0x2C is 300, so 3.0.
      distance = (data(0) * 256 + data(1)) / 100.0f;
      break;
    case 0x05:
      if (!holds(6)) break;
      state = 8;
      x = Byte2Int(data(0), data(1));
      y = Byte2Int(data(2), data(3));
      z = Byte2Int(data(4), data(5));
      break;
    default:
      break;
  }
}

void BreathHeart60GHz::BreathHeart() {
  recvRadarBytes();
  decodeVitals();
}

void BreathHeart60GHz::decodeVitals() {
  resetVal();
  if (!frame_ready) return;
  if (msg[1] == 0x81) {
    switch (msg[2]) {
      case 0x01:
        // Values 1 to 4 become states 17 to 20; 0 is shut out because it would give 16, the state
        // of the heart wave.
        if (holds(1) && data(0) >= 1 && data(0) <= 4) state = 16 + data(0);
        break;
      case 0x02:
        if (!holds(1)) break;
        state = 21;
        breath_rate = data(0);
        break;
      case 0x05:
        if (!holds(5)) break;
        state = 22;
        for (int i = 0; i < 5; ++i) breath_wave[i] = data(i);
        break;
      default:
        break;
    }
  } else if (msg[1] == 0x85) {
    switch (msg[2]) {
      case 0x02:
        if (!holds(1)) break;
        state = 9;
        heart_rate = data(0);
        break;
      case 0x05:
        if (!holds(5)) break;
        state = 16;
        for (int i = 0; i < 5; ++i) heart_wave[i] = data(i);
        break;
      default:
        break;
    }
  }
}

void BreathHeart60GHz::SleepInfDecode() {
  recvRadarBytes();
  resetVal();
  // Data bytes each sleep report reads.
  const int need = msg[2] == 0x0C ? 8 : msg[2] == 0x0D ? 12 : msg[2] >= 0x03 && msg[2] <= 0x05 ? 2 : 1;
  if (frame_ready && msg[1] == 0x84 && holds(need)) {
    const unsigned char d0 = data(0);
    switch (msg[2]) {
      case 0x01:
        if (d0 <= 2) state = 23 + d0;
        break;
      case 0x02: {
        // The states do not follow the order of the data byte: 0 gives 34, 1 gives 33, 2 gives 32
        // and 3 gives 35.
        static const int kStates[] = {34, 33, 32, 35};
        if (d0 <= 3) state = kStates[d0];
        break;
      }
      case 0x03:
      case 0x04:
      case 0x05:
        state = 36 + (msg[2] - 0x03);
        sleep_value = d0 * 256 + data(1);
        break;
      case 0x06:
        state = 39;
        sleep_value = d0;
        break;
      case 0x0C:
        state = 40;
        sleep_summary_flag = d0 == 1;
        for (int i = 0; i < 7; ++i) sleep_summary[i] = data(1 + i);
        break;
      case 0x0D:
        state = 41;
        sleep_quality = d0;
        sleep_quality_time = data(1) * 256 + data(2);
        for (int i = 0; i < 9; ++i) sleep_quality_report[i] = data(3 + i);
        break;
      case 0x0E:
        if (d0 <= 3) state = 48 + d0;
        break;
      default:
        break;
    }
  }
  // Uses the frame up: a later decodePresence or decodeVitals on the same buffer would just clear
  // the record.
  frame_ready = false;
}

// Taking the array by reference lets the compiler refuse a frame that is not kFrameSize bytes
// long.
void BreathHeart60GHz::writeFrame(const unsigned char (&frame)[kFrameSize]) {
  // Write failures of the command frames are not reported.
  (void)!korva::hostio::write(fd, frame, kFrameSize);
  (void)!fsync(fd);
}

// No answer is read here, so the printed line tells that the command was issued, not that the
// radar took it. Any other mode writes nothing to the port.
void BreathHeart60GHz::ModeSelectFunc(int mode) {
  if (mode == 1) {
    writeFrame(realtime_mode_frame);
    std::cout << "Real-time data transfer mode ON!" << std::endl;
  } else if (mode == 2) {
    writeFrame(sleepstatus_mode_frame);
    std::cout << "Sleep state transfer mode ON!" << std::endl;
  } else {
    std::cout << "Input error, please reselect the mode - 1: indicates real-time transmission mode, 2: indicates "
                 "sleep state mode."
              << std::endl;
  }
}

void BreathHeart60GHz::resetFunc() {
  writeFrame(breath_reset_frame);
  std::cout << "Radar reset!" << std::endl;
}
