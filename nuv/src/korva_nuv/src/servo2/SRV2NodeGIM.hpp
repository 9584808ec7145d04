// The GIM drive on the CAN bus "can0": a raw SocketCAN socket, identifier 1 for requests,
// identifier 0 for replies. A request and the wait for its reply hold can_mutex, so no thread
// reads another's reply; every frame written, and every change of the socket, holds tx_mutex,
// which is never held across a read, so a STOP never waits for a reply that is slow to come.
// Only the signal stop's STOP gives up waiting for tx_mutex (emergencyStop).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "korva_can_stop.hpp"

namespace korva::servo2 {

constexpr const char* kGimInterface = "can0";

// One SocketCAN frame as read and written (struct can_frame, 16 bytes).
struct GimFrame {
  uint32_t id = 0;
  uint8_t len = 0;
  uint8_t pad[3] = {0, 0, 0};
  uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(GimFrame) == 16, "a CAN frame is 16 bytes");

// A request: identifier 1, length 8, command byte first, the rest zero.
GimFrame gimRequest(uint8_t command);
// The 0x94 velocity frame: the speed as a little-endian float, then 10 as a 24-bit field.
GimFrame gimVelocityFrame(float velocity);
// 0xA2 parameter value: big-endian 16-bit raw in data[3..4], in thousandths.
float gimDecodeParam(const GimFrame& reply);
// 0xB4 angle: little-endian float in data[4..7], radians.
float gimDecodeAngle(const GimFrame& reply);

class GimDrive {
 public:
  // error: the program's error log; out: where the drive's status lines go.
  using ErrorSink = std::function<void(const std::string&)>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  explicit GimDrive(ErrorSink error, std::ostream* out = nullptr, Sleeper sleep = {});
  ~GimDrive();
  GimDrive(const GimDrive&) = delete;
  GimDrive& operator=(const GimDrive&) = delete;

  // Opens and binds the socket. A caller that tries again after a failure gets the failure's
  // line once per spell (until the bus opens); initError() tells the last one with its reason.
  bool gmInitCan();
  std::string initError();
  void gmCloseCan();
  bool gmStartMotor();
  bool gmStopMotor();
  // START for a choice of 0, else STOP, the choice read under can_mutex: a stop that changed it
  // before its own STOP then always comes after this frame. sent: the choice framed.
  bool gmSendTorque(const std::atomic<int>& choice, int& sent);
  // Called by every START and STOP just before it takes can_mutex; empty in the program (tests
  // step in there).
  std::function<void()> lock_hook;
  void gmSetControlMode(int mode);
  // A velocity that is not a finite number is refused (logged, false), never framed.
  bool gmSendMotorVelocity(float velocity);
  bool readRuntimePID(uint8_t id, float& value);
  void readAllPIDGains();
  int gmGetFault();
  // ok, when given, tells a read angle from the 0.0 of a failure.
  float gmGetOutputShaftAngle(bool* ok = nullptr);

  // The signal stop's STOP frame. A faulted thread may hold tx_mutex for good, so the wait for
  // it is bounded; past it the frame is written beside the holder (one frame is one datagram and
  // cannot mix with the holder's). Prints and logs nothing: a faulted thread may hold those
  // locks too. No pause follows.
  enum class Emergency { kSent, kSentBesideHolder, kNotSent };
  Emergency emergencyStop(std::chrono::milliseconds lock_wait);

  int socketFd();
  // Whether a socket is open, without a lock (the signal stop).
  bool hasSocket() const { return can_socket >= 0; }

 private:
  enum class Exchange { kReply, kWriteError, kReadError, kTimeout };
  // Written again while the transmit queue is full (korva_can_stop.hpp); each try takes
  // tx_mutex and builds the frame under it. sent_command, given for the run commands (START or
  // STOP): the command byte of the last try; they get a stop's whole bound.
  bool writeFrame(const std::function<GimFrame()>& frame, uint8_t* sent_command = nullptr);
  bool writeFrame(const GimFrame& frame);
  // One START (0x91) or STOP (0x92), command() chosen under tx_mutex at each try; then the
  // line or the error, and the pause.
  bool sendRunCommand(const std::function<uint8_t()>& command);
  void closeLocked();
  void initFailed(const char* line, int error);  // caller holds can_mutex
  // Drains stale replies, writes the request and polls for a reply that match() accepts.
  // Caller holds can_mutex (not tx_mutex).
  Exchange exchange(const GimFrame& request, const std::function<bool(const GimFrame&)>& match,
                    GimFrame& reply);
  void sleep(std::chrono::milliseconds ms);
  std::ostream& out();

  ErrorSink error_;
  std::ostream* out_;
  Sleeper sleep_;
  std::timed_mutex can_mutex;  // taken before tx_mutex where both are held
  std::timed_mutex tx_mutex;
  std::atomic<int> can_socket{-1};
  korva::CanSpell spell_;
  bool init_failing_ = false;  // under can_mutex
  std::string init_error_;     // under can_mutex
};

}  // namespace korva::servo2
