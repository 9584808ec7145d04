/*
 * Talks to one motor drive over a raw CAN socket: it opens the bus, sends run, mode and velocity
 * commands, and reads back gains, a fault code and the shaft angle. Commands go through
 * writeFrame, which builds and writes the frame under tx_mutex. Queries go through exchange, which
 * drains old input, writes the request and polls for a matching reply while the caller holds
 * can_mutex. Where both mutexes are held, can_mutex is taken first. gmInitCan must succeed before
 * a frame can go out; until then can_socket is -1 and writes fail. emergencyStop stands apart,
 * with a bounded wait for tx_mutex and no logging.
 */
#include "SRV2NodeGIM.hpp"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include <korva/hostio.hpp>

#include "korva_can_stop.hpp"

namespace hio = korva::hostio;

namespace korva::servo2 {
namespace {

// Checked after each read that brings no match, so a query can run over by about one poll period:
// roughly 55 ms in all, plus any time the write itself took.
constexpr auto kReplyDeadline = std::chrono::milliseconds(50);
constexpr auto kPollPeriod = std::chrono::milliseconds(5);
constexpr auto kMotorPause = std::chrono::milliseconds(100);

// Frames are read and written as raw bytes of GimFrame, so a size that differed from the kernel's
// struct would break each transfer.
static_assert(sizeof(GimFrame) == sizeof(struct can_frame), "GimFrame mirrors struct can_frame");

}  // namespace

GimFrame gimRequest(uint8_t command) {
  GimFrame f;
  f.id = 1;
  f.len = 8;
  f.data[0] = command;
  return f;
}

// Example: 1.5 has the bits 0x3FC00000, so data[1..4] become 00 00 C0 3F, data[5] is 0A and the
// last two bytes stay zero. Shifting the bits fixes the byte order whatever the host's own order
// is.
GimFrame gimVelocityFrame(float velocity) {
  GimFrame f = gimRequest(0x94);
  uint32_t bits;
  std::memcpy(&bits, &velocity, sizeof bits);
  for (int i = 0; i < 4; ++i) f.data[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
  f.data[5] = 10;
  return f;
}

// Example: data[3] = 0x01 and data[4] = 0xF4 give 256 + 244 = 500, hence 0.5. The raw value is
// unsigned, so results run from 0 to 65.535 and cannot be negative.
float gimDecodeParam(const GimFrame& reply) {
  const unsigned raw = static_cast<unsigned>(reply.data[3]) * 256u + reply.data[4];
  return static_cast<float>(raw) * 0.001f;
}

// Example: data[4..7] of 00 00 80 3F assemble to 0x3F800000, which is 1.0. The bits are copied
// unchecked, so a NaN pattern from the drive comes out as NaN.
float gimDecodeAngle(const GimFrame& reply) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(reply.data[4 + i]) << (8 * i);
  float angle;
  std::memcpy(&angle, &bits, sizeof angle);
  return angle;
}

GimDrive::GimDrive(ErrorSink error, std::ostream* out, Sleeper sleep)
    : error_(std::move(error)), out_(out), sleep_(std::move(sleep)) {}

// Closes the socket without a status line and without sending a STOP, so a motor that must not
// keep running has to be stopped before this.
GimDrive::~GimDrive() {
  std::lock_guard<std::timed_mutex> lock(can_mutex);
  std::lock_guard<std::timed_mutex> tx(tx_mutex);
  const int fd = can_socket.exchange(-1);
  if (fd >= 0) hio::close(fd);
}

std::ostream& GimDrive::out() { return out_ != nullptr ? *out_ : std::cout; }

void GimDrive::sleep(std::chrono::milliseconds ms) {
  if (sleep_) {
    sleep_(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

// The number is a snapshot: once the lock is released another thread may close or replace the
// socket.
int GimDrive::socketFd() {
  std::lock_guard<std::timed_mutex> lock(tx_mutex);
  return can_socket;
}

bool GimDrive::gmInitCan() {
  // Both one-second pauses lie outside the locks, so other threads can use the mutexes meanwhile.
  sleep(std::chrono::milliseconds(1000));
  {
    std::lock_guard<std::timed_mutex> lock(can_mutex);
    std::lock_guard<std::timed_mutex> tx(tx_mutex);
    // Closing an earlier socket first keeps repeated calls from leaking descriptors. It also means
    // that a failed reopen leaves the drive with no socket at all.
    closeLocked();
    // A bus that is not there is tried again and again by the caller: its lines come once per
    // spell, and the spell ends when the bus opens.
    const int fd = hio::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
      initFailed("Error opening CAN socket", errno);
      return false;
    }
    if (!init_failing_) out() << "GM CAN Init" << std::endl;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // The structure was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name is
    // terminated.
    std::strncpy(ifr.ifr_name, kGimInterface, IFNAMSIZ - 1);
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    bool bound = hio::ioctl(fd, SIOCGIFINDEX, &ifr) == 0;
    if (bound) {
      addr.can_family = AF_CAN;
      addr.can_ifindex = ifr.ifr_ifindex;
      bound = hio::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!bound) {
      // Saved before the close, which may overwrite errno and hide the real reason.
      const int error = errno;
      // An unbound socket carries nothing: no stop may take it for an open bus.
      hio::close(fd);
      initFailed("Error binding CAN socket", error);
      return false;
    }
    // Published only once bound; from here hasSocket() reports true and writers can use it.
    can_socket = fd;
    out() << "GM CAN Open" << std::endl;
    init_failing_ = false;
    init_error_.clear();
    // exchange relies on non-blocking reads: its drain loop ends when a read finds nothing, where
    // a blocking read would hang with can_mutex held. Queries cannot start before this because
    // that mutex is still held here.
    const int flags = hio::fcntl(can_socket, F_GETFL);
    if (flags >= 0) hio::fcntl(can_socket, F_SETFL, flags | O_NONBLOCK);
  }
  sleep(std::chrono::milliseconds(1000));
  return true;
}

// The reason is stored at each failure even when the line is not printed, so if a socket error is
// followed by a bind error in the same spell, initError() tells the bind error.
void GimDrive::initFailed(const char* line, int error) {
  if (!init_failing_) out() << line << std::endl;
  init_failing_ = true;
  init_error_ = std::string(line) + ": " + std::strerror(error);
}

// Empty after a successful open. It may wait for a running query, which holds the same mutex.
std::string GimDrive::initError() {
  std::lock_guard<std::timed_mutex> lock(can_mutex);
  return init_error_;
}

void GimDrive::closeLocked() {
  // Cleared before the close: the signal stop may write beside a frozen holder, and must never
  // reach a descriptor number the system has handed out again.
  const int fd = can_socket.exchange(-1);
  if (fd < 0) return;
  hio::close(fd);
  out() << "CAN socket closed" << std::endl;
}

void GimDrive::gmCloseCan() {
  std::lock_guard<std::timed_mutex> lock(can_mutex);
  std::lock_guard<std::timed_mutex> tx(tx_mutex);
  closeLocked();
}

bool GimDrive::writeFrame(const std::function<GimFrame()>& frame, uint8_t* sent_command) {
  // tx_mutex per try, not across the retry: a STOP goes out between two tries of another frame.
  auto attempt = [&]() -> ssize_t {
    std::lock_guard<std::timed_mutex> tx(tx_mutex);
    // The frame is built anew on each try, so a command whose choice changed while the queue was
    // full goes out with the new choice.
    const GimFrame f = frame();
    if (sent_command != nullptr) *sent_command = f.data[0];
    const int fd = can_socket;
    if (fd < 0) {
      // A closed socket is reported as a failed write would be, so the retry helpers see one form
      // of failure.
      errno = EBADF;
      return -1;
    }
    return hio::write(fd, &f, sizeof f);
  };
  // A run command, which may turn out a STOP at any try, always gets a stop's whole bound; the
  // other frames share the spell's.
  if (sent_command != nullptr) return korva::retryCanWrite(attempt, sizeof(GimFrame), korva::kCanStopRetryMs);
  return spell_.write(attempt, sizeof(GimFrame));
}

bool GimDrive::writeFrame(const GimFrame& frame) {
  return writeFrame([&] { return frame; });
}

GimDrive::Emergency GimDrive::emergencyStop(std::chrono::milliseconds lock_wait) {
  std::unique_lock<std::timed_mutex> lock(tx_mutex, std::defer_lock);
  // Polled rather than a timed wait, which ThreadSanitizer cannot see (it would take the lock
  // for never held and report its unlock).
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  // Tried once before the deadline is looked at, so a lock_wait of zero still gets the mutex when
  // it is free.
  bool locked = lock.try_lock();
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    locked = lock.try_lock();
  }
  const GimFrame stop = gimRequest(0x92);
  // Written whether or not the mutex was obtained; the result afterwards tells the two cases
  // apart.
  if (!korva::writeCanStopFrame(can_socket, &stop, sizeof stop)) return Emergency::kNotSent;
  return locked ? Emergency::kSent : Emergency::kSentBesideHolder;
}

bool GimDrive::sendRunCommand(const std::function<uint8_t()>& command) {
  if (lock_hook) lock_hook();
  uint8_t sent_command = 0;
  const bool sent = writeFrame([&] { return gimRequest(command()); }, &sent_command);
  // Taken from the byte last framed, not from a fresh command() call, which might by now answer
  // differently from what was sent.
  const bool start = sent_command == 0x91;
  if (!sent) {
    error_(start ? "Failed to send START frame" : "Failed to send STOP frame");
    return false;
  }
  out() << (start ? "MOTOR START" : "MOTOR STOP") << std::endl;
  // Reached only after a successful send, with tx_mutex already released, so the pause does not
  // hold up other frames.
  sleep(kMotorPause);
  return true;
}

bool GimDrive::gmStartMotor() {
  return sendRunCommand([] { return uint8_t{0x91}; });
}

bool GimDrive::gmStopMotor() {
  return sendRunCommand([] { return uint8_t{0x92}; });
}

// On return, sent holds the choice loaded at the last try, which is the one on the bus when the
// result is true.
bool GimDrive::gmSendTorque(const std::atomic<int>& choice, int& sent) {
  return sendRunCommand([&] {
    sent = choice.load();
    return sent == 0 ? uint8_t{0x91} : uint8_t{0x92};
  });
}

void GimDrive::gmSetControlMode(int mode) {
  if (mode < 0 || mode > 2) return;
  // Modes 0, 1 and 2 give 0x93, 0x94 and 0x95. Mode 1 thus shares its command byte with the
  // velocity frame and differs in data[5], which is 0 here and 10 there.
  const auto command = static_cast<uint8_t>(0x93 + mode);
  if (!writeFrame(gimRequest(command))) {
    error_("Failed to send mode-select frame");
    return;
  }
  out() << "Controller set to mode " << mode << " (cmd 0x" << std::hex << static_cast<int>(command)
        << std::dec << ")" << std::endl;
}

// Takes no can_mutex, so a set-point can go out while another thread waits for a reply.
bool GimDrive::gmSendMotorVelocity(float velocity) {
  if (!std::isfinite(velocity)) {
    error_("Refused velocity " + std::to_string(velocity) + ": not a finite number");
    return false;
  }
  const bool sent = writeFrame(gimVelocityFrame(velocity));
  if (!sent) error_("Failed to send CAN frame");
  return sent;
}

GimDrive::Exchange GimDrive::exchange(const GimFrame& request,
                                      const std::function<bool(const GimFrame&)>& match,
                                      GimFrame& reply) {
  // A reply that came too late for an earlier request must not answer this one.
  if (can_socket >= 0) {
    GimFrame stale;
    while (hio::read(can_socket, &stale, sizeof stale) > 0) {
    }
  }
  // The reply's wait starts once the request is out, however long a full queue kept it.
  if (!writeFrame(request)) return Exchange::kWriteError;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    GimFrame f;
    const ssize_t n = hio::read(can_socket, &f, sizeof f);
    // Short reads and frames with another identifier are passed over. The identifier is compared
    // whole, so the flag bits SocketCAN sets for extended or error frames also rule a frame out.
    if (n == static_cast<ssize_t>(sizeof f) && f.id == 0 && match(f)) {
      reply = f;
      return Exchange::kReply;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Exchange::kReadError;
    // Tested after foreign frames too, so steady traffic from others cannot stretch the wait.
    if (std::chrono::steady_clock::now() - start > kReplyDeadline) return Exchange::kTimeout;
    if (n > 0) continue;  // a frame for someone else: look at the next one at once
    // The next look at most one poll period on, at once when a frame comes: a prompt drive
    // answers within the same pass.
    struct pollfd p {can_socket, POLLIN, 0};
    if (hio::poll(&p, 1, static_cast<int>(kPollPeriod.count())) < 0 && errno != EINTR) {
      // A failing poll returns at once; the sleep keeps the loop from spinning until the deadline.
      std::this_thread::sleep_for(kPollPeriod);
    }
  }
}

// The reply must echo both command and id, so an answer about another parameter is not taken.
// value is written only on success.
bool GimDrive::readRuntimePID(uint8_t id, float& value) {
  GimFrame request = gimRequest(0xA2);
  request.data[1] = id;
  GimFrame reply;
  Exchange result;
  {
    std::lock_guard<std::timed_mutex> lock(can_mutex);
    result = exchange(
        request, [id](const GimFrame& f) { return f.data[0] == 0xA2 && f.data[1] == id; }, reply);
  }
  switch (result) {
    case Exchange::kWriteError:
      error_("CAN write error");
      return false;
    case Exchange::kReadError:
      error_("CAN read error");
      return false;
    case Exchange::kTimeout:
      error_("Timeout waiting for 0xA2 reply");
      return false;
    case Exchange::kReply:
      break;
  }
  // Checked after matching, so a refusal is reported at once instead of ending as a timeout.
  if (reply.data[2] != 0) {
    error_("ReadParam RES failed");
    return false;
  }
  value = gimDecodeParam(reply);
  return true;
}

// Each gain is its own exchange and can_mutex is free in between. A gain that could not be read is
// logged and then printed as 0.
void GimDrive::readAllPIDGains() {
  struct Gain {
    uint8_t id;
    const char* failure;
    const char* label;
  };
  static const Gain kGains[] = {
      {0x02, "Failed to read Speed KP (0x02)", "Speed  KP: "},
      {0x03, "Failed to read Speed KI (0x03)", "Speed  KI: "},
      {0x04, "Failed to read Position KP (0x04)", "Pos    KP: "},
      {0x05, "Failed to read Position KI (0x05)", "Pos    KI: "},
      {0x06, "Failed to read Position KD (0x06)", "Pos    KD: "},
  };
  float values[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 5; ++i) {
    if (!readRuntimePID(kGains[i].id, values[i])) error_(kGains[i].failure);
  }
  out() << "---- Current PID Gains ----" << std::endl;
  for (int i = 0; i < 5; ++i) out() << kGains[i].label << values[i] << std::endl;
}

// Returns data[2] of the reply, or 255 when the exchange fails or data[1] is not zero.
int GimDrive::gmGetFault() {
  GimFrame reply;
  Exchange result;
  {
    std::lock_guard<std::timed_mutex> lock(can_mutex);
    result = exchange(gimRequest(0xB2), [](const GimFrame& f) { return f.data[0] == 0xB2; }, reply);
  }
  switch (result) {
    case Exchange::kWriteError:
      error_("CAN write error");
      return 255;
    case Exchange::kReadError:
      error_("CAN read error");
      return 255;
    case Exchange::kTimeout:
      error_("Timeout waiting for Get-Fault reply");
      return 255;
    case Exchange::kReply:
      break;
  }
  if (reply.data[1] != 0) {
    error_("Driver returned RES");
    return 255;
  }
  return reply.data[2];
}

float GimDrive::gmGetOutputShaftAngle(bool* ok) {
  if (ok != nullptr) *ok = false;
  GimFrame request = gimRequest(0xB4);
  request.data[1] = 0x13;
  GimFrame reply;
  Exchange result;
  {
    std::lock_guard<std::timed_mutex> lock(can_mutex);
    // The status byte is part of the match here, unlike in the other queries: a reply with data[2]
    // not zero is passed over, and without a later good one the call ends as a timeout.
    result = exchange(
        request,
        [](const GimFrame& f) { return f.data[0] == 0xB4 && f.data[1] == 0x13 && f.data[2] == 0; },
        reply);
  }
  switch (result) {
    case Exchange::kWriteError:
      error_("CAN write error [0xB4]");
      return 0.0f;
    case Exchange::kReadError:
      error_("CAN read error [0xB4]");
      return 0.0f;
    case Exchange::kTimeout:
      error_("Timeout waiting for 0xB4 reply");
      return 0.0f;
    case Exchange::kReply:
      break;
  }
  if (ok != nullptr) *ok = true;
  return gimDecodeAngle(reply);
}

}  // namespace korva::servo2
