// The GIM drive protocol over the fake CAN bus: frame layout, reply matching, time-outs and
// the socket's life.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korva/hostio.hpp>
#include <korva/hostio_fake.hpp>
#include <korva/sim/fake_can.hpp>
#include <korva/sim/wait.hpp>

#include "SRV2NodeGIM.hpp"
#include "gim_peer.hpp"

using korva::servo2::GimDrive;
using korva::servo2::GimFrame;
using Clock = std::chrono::steady_clock;
using gim_test::Drive;
using gim_test::bytes;
using gim_test::reply;

namespace {

// A GimDrive wired to a scripted peer over the fake bus. Member order matters: the error list, its
// mutex, the stream and the bus are built before the drive that uses them, and the peer comes
// last, so destruction ends the peer first and the drive before its bus.
struct Rig {
  std::vector<std::string> errors;
  // Held by both the error callback and joinedErrors, so the list can be read while another thread
  // reports.
  std::mutex errors_mutex;
  std::ostringstream out;
  korva::sim::FakeCanBus bus;
  GimDrive drive{[this](const std::string& e) {
                   std::lock_guard<std::mutex> lock(errors_mutex);
                   errors.push_back(e);
                 },
                 &out, [](std::chrono::milliseconds) {}};
  std::unique_ptr<Drive> peer;

  // The drive has to open its socket first, since bus.peer waits up to a second for the far end of
  // socket 0. The checks are EXPECT because a fatal gtest assertion cannot be used in a
  // constructor; a failed set-up therefore does not end the test by itself.
  explicit Rig(Drive::Script script = {}) {
    EXPECT_TRUE(drive.gmInitCan());
    const int fd = bus.peer(0, std::chrono::seconds(1));
    EXPECT_GE(fd, 0);
    peer = std::make_unique<Drive>(::dup(fd), std::move(script));  // the bus closes its own copy
  }
  // Ends every message with a semicolon, so one string comparison checks text, order and count
  // together; no errors gives an empty string.
  std::string joinedErrors() {
    std::lock_guard<std::mutex> lock(errors_mutex);
    std::string s;
    for (const auto& e : errors) s += e + ";";
    return s;
  }
};

}  // namespace

TEST(Servo2Gim, FrameLayoutAndDecoding) {
  const GimFrame v = korva::servo2::gimVelocityFrame(1.5f);
  EXPECT_EQ(v.id, 1u);
  EXPECT_EQ(v.len, 8);
  // 1.5 is the single 0x3FC00000, sent low byte first as 00 00 C0 3F right after the command byte.
  EXPECT_EQ(bytes(v), (std::vector<uint8_t>{0x94, 0x00, 0x00, 0xC0, 0x3F, 0x0A, 0x00, 0x00}));
  EXPECT_EQ(bytes(korva::servo2::gimRequest(0x92)), (std::vector<uint8_t>{0x92, 0, 0, 0, 0, 0, 0, 0}));

  // A parameter is an unsigned big-endian count of thousandths, the opposite byte order to the
  // angle: 0x03E8 is 1000 and reads 1.0, while 0xFFFF reads 65.535 and not a negative number.
  struct Case {
    uint8_t hi, lo;
    float value;
  } params[] = {{0x03, 0xE8, 1.0f}, {0xFF, 0xFF, 65.535f}, {0x00, 0x00, 0.0f}};
  for (const auto& c : params) {
    EXPECT_FLOAT_EQ(korva::servo2::gimDecodeParam(reply({0xA2, 0x02, 0, c.hi, c.lo})), c.value);
  }
  // -1.25 rad as a little-endian single: 0xBFA00000.
  EXPECT_FLOAT_EQ(korva::servo2::gimDecodeAngle(reply({0xB4, 0x13, 0, 0x55, 0x00, 0x00, 0xA0, 0xBF})), -1.25f);
}

TEST(Servo2Gim, ReplyMatching) {
  // Each case: what the drive answers to the request, and what the read gives.
  struct Case {
    const char* name;
    std::function<std::vector<GimFrame>(const GimFrame&)> answer;
    // 255 stands for a fault query that failed, the same value whether the drive refused it or
    // stayed silent; the error text tells the two apart.
    int fault;          // gmGetFault result
    // A failed angle read gives 0.0, which is also a legal angle, so here too only the error list
    // shows the failure.
    float angle;        // gmGetOutputShaftAngle result
    float param;        // readRuntimePID(0x04) value, NAN when it fails
    std::string errors;
  } cases[] = {
      {"good replies after foreign frames",
       [](const GimFrame& r) -> std::vector<GimFrame> {
         // Two frames to be skipped: one has the requested command byte but differs in reply's
         // second argument, the other has command 0x91. Taking either for the answer would spoil
         // the value read.
         std::vector<GimFrame> out = {reply({r.data[0], 0x13, 0}, 2), reply({0x91})};
         if (r.data[0] == 0xB2) out.push_back(reply({0xB2, 0, 7}));
         if (r.data[0] == 0xB4) out.push_back(reply({0xB4, 0x13, 0, 0, 0x00, 0x00, 0xA0, 0x3F}));
         if (r.data[0] == 0xA2) {
           // Its value would decode to 0.001 instead of 1.0, so a match on the command byte alone,
           // without the parameter number in byte 1, would show.
           out.push_back(reply({0xA2, 0x05, 0, 0x00, 0x01}));  // another parameter
           out.push_back(reply({0xA2, 0x04, 0, 0x03, 0xE8}));
         }
         return out;
       },
       7, 1.25f, 1.0f, ""},
      {"result codes fail",
       [](const GimFrame& r) -> std::vector<GimFrame> {
         // The result code sits in byte 1 of a 0xB2 reply but in byte 2 of the 0xB4 and 0xA2
         // replies.
         if (r.data[0] == 0xB2) return {reply({0xB2, 1, 7})};
         // A non-zero result on the angle is reported as a time-out, exactly as if no reply had
         // come, unlike the other two reads, which name the result code.
         if (r.data[0] == 0xB4) return {reply({0xB4, 0x13, 1, 0, 0x00, 0x00, 0xA0, 0x3F})};
         return {reply({0xA2, 0x04, 1, 0x03, 0xE8})};
       },
       255, 0.0f, NAN, "Driver returned RES;Timeout waiting for 0xB4 reply;ReadParam RES failed;"},
      {"silence",
       [](const GimFrame&) -> std::vector<GimFrame> { return {}; },
       255, 0.0f, NAN,
       "Timeout waiting for Get-Fault reply;Timeout waiting for 0xB4 reply;Timeout waiting for 0xA2 reply;"},
  };
  // A call waits for one reply deadline (50 ms) at most. A busy machine may hold up a call, not
  // the quickest of a case's three nor the middle one of them all.
  std::vector<Clock::duration> took;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new drive, bus and error list, so neither queued frames nor messages carry
    // over into the next one.
    Rig rig([&c](const GimFrame& r, int, int&) { return c.answer(r); });
    auto t0 = Clock::now();
    EXPECT_EQ(rig.drive.gmGetFault(), c.fault);
    took.push_back(Clock::now() - t0);
    t0 = Clock::now();
    EXPECT_FLOAT_EQ(rig.drive.gmGetOutputShaftAngle(), c.angle);
    took.push_back(Clock::now() - t0);
    float value = -7.0f;
    t0 = Clock::now();
    const bool ok = rig.drive.readRuntimePID(0x04, value);
    took.push_back(Clock::now() - t0);
    // 90 ms lies between one deadline of 50 ms and two of 100 ms, so reads that waited twice would
    // fail here while ordinary scheduling delay does not.
    EXPECT_LT(*std::min_element(took.end() - 3, took.end()), std::chrono::milliseconds(90));
    EXPECT_EQ(ok, !std::isnan(c.param));
    EXPECT_FLOAT_EQ(value, ok ? c.param : -7.0f);  // untouched on failure
    EXPECT_EQ(rig.joinedErrors(), c.errors);
  }
  // Three cases of three reads give nine durations, so index 9 / 2 = 4 is the exact middle.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], std::chrono::milliseconds(90));
}

TEST(Servo2Gim, LateReplyDoesNotAnswerTheNextRequest) {
  // The first angle reply comes after the deadline; the second request is answered at once.
  Rig rig([](const GimFrame&, int index, int& delay_ms) -> std::vector<GimFrame> {
    // The script's index counts requests from 0, and delay_ms is an output: setting it holds this
    // reply back for that long.
    if (index == 0) {
      delay_ms = 80;
      return {reply({0xB4, 0x13, 0, 0, 0x00, 0x00, 0x80, 0x3F})};  // 1.0
    }
    return {reply({0xB4, 0x13, 0, 0, 0x00, 0x00, 0x00, 0x40})};  // 2.0
  });
  EXPECT_FLOAT_EQ(rig.drive.gmGetOutputShaftAngle(), 0.0f);
  // The first call gives up at about 50 ms and this sleep carries on to about 110 ms, past the
  // reply at 80 ms. The stale frame has the same command byte as the next answer, so matching
  // cannot reject it; it has to be discarded before the second request goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the late 1.0 is now queued
  EXPECT_FLOAT_EQ(rig.drive.gmGetOutputShaftAngle(), 2.0f);
  EXPECT_EQ(rig.joinedErrors(), "Timeout waiting for 0xB4 reply;");
}

TEST(Servo2Gim, CommandsAndPrintedLines) {
  Rig rig;
  EXPECT_TRUE(rig.drive.gmStartMotor());
  rig.drive.gmSetControlMode(2);
  // Mode 3 leaves no trace at all, so callers get no sign that it was ignored. The five expected
  // frames below count on that.
  rig.drive.gmSetControlMode(3);  // nothing sent, nothing printed
  rig.drive.gmSetControlMode(1);
  EXPECT_TRUE(rig.drive.gmSendMotorVelocity(1.5f));
  EXPECT_FALSE(rig.drive.gmSendMotorVelocity(NAN));  // never framed
  EXPECT_FALSE(rig.drive.gmSendMotorVelocity(-INFINITY));
  EXPECT_TRUE(rig.drive.gmStopMotor());
  // The flags are read from the descriptor itself: a blocking socket could hold a caller inside a
  // read or write past any deadline.
  const int flags = ::fcntl(rig.drive.socketFd(), F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  // A write returns before the peer's thread has recorded the frame, so the test polls for up to 2
  // s. The ASSERT on the count afterwards also keeps want[i] in range.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (rig.peer->requests().size() < 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto reqs = rig.peer->requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Selecting mode 1 uses the same command byte as a velocity, 0x94; the velocity frame differs by
  // its value and by 0x0A in byte 5.
  const std::vector<std::vector<uint8_t>> want = {{0x91, 0, 0, 0, 0, 0, 0, 0},
                                                  {0x95, 0, 0, 0, 0, 0, 0, 0},
                                                  {0x94, 0, 0, 0, 0, 0, 0, 0},
                                                  {0x94, 0x00, 0x00, 0xC0, 0x3F, 0x0A, 0x00, 0x00},
                                                  {0x92, 0, 0, 0, 0, 0, 0, 0}};
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].id, 1u);
    EXPECT_EQ(reqs[i].len, 8);
    EXPECT_EQ(bytes(reqs[i]), want[i]) << i;
  }
  rig.drive.gmCloseCan();
  // Closing again is harmless and silent: the expected output holds a single closing line.
  rig.drive.gmCloseCan();
  EXPECT_EQ(rig.out.str(),
            "GM CAN Init\nGM CAN Open\nMOTOR START\nController set to mode 2 (cmd 0x95)\n"
            "Controller set to mode 1 (cmd 0x94)\nMOTOR STOP\nCAN socket closed\n");
  EXPECT_EQ(rig.joinedErrors(),
            "Refused velocity nan: not a finite number;Refused velocity -inf: not a finite number;");
}

// The drive is never initialised. Each of the seven operations reports one error and returns its
// failure value, and closing adds neither an error nor a printed line. The mode select returns
// nothing, so its error is the only sign.
TEST(Servo2Gim, NoSocketFailsEveryOperation) {
  std::vector<std::string> errors;
  std::ostringstream out;
  GimDrive drive([&errors](const std::string& e) { errors.push_back(e); }, &out,
                 [](std::chrono::milliseconds) {});
  EXPECT_FALSE(drive.gmStartMotor());
  EXPECT_FALSE(drive.gmStopMotor());
  EXPECT_FALSE(drive.gmSendMotorVelocity(1.0f));
  drive.gmSetControlMode(0);
  EXPECT_EQ(drive.gmGetFault(), 255);
  EXPECT_FLOAT_EQ(drive.gmGetOutputShaftAngle(), 0.0f);
  float v = 3.0f;
  EXPECT_FALSE(drive.readRuntimePID(0x02, v));
  EXPECT_FLOAT_EQ(v, 3.0f);
  drive.gmCloseCan();
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to send START frame", "Failed to send STOP frame",
                                              "Failed to send CAN frame", "Failed to send mode-select frame",
                                              "CAN write error", "CAN write error [0xB4]", "CAN write error"}));
  EXPECT_EQ(out.str(), "");
}

TEST(Servo2Gim, InitWithoutLinkFailsToBind) {
  korva::sim::FakeCanBus bus("");
  std::ostringstream out;
  GimDrive drive([](const std::string&) {}, &out, [](std::chrono::milliseconds) {});
  // Init stops at the bind: it returns false and the "GM CAN Open" line does not follow.
  EXPECT_FALSE(drive.gmInitCan());
  EXPECT_EQ(out.str(), "GM CAN Init\nError binding CAN socket\n");
}

TEST(Servo2Gim, ReadAllPidGainsPrintsEachValue) {
  Rig rig([](const GimFrame& r, int, int&) -> std::vector<GimFrame> {
    if (r.data[1] == 0x03) return {};  // Speed KI does not answer
    // The value is the parameter number times 40 thousandths, so a swapped gain shows: 2 gives 80
    // and prints 0.08, 6 gives 240 and prints 0.24. A number above 6 would overflow the single
    // byte used.
    return {reply({0xA2, r.data[1], 0, 0x00, static_cast<uint8_t>(r.data[1] * 40)})};
  });
  rig.drive.readAllPIDGains();
  EXPECT_EQ(rig.joinedErrors(), "Timeout waiting for 0xA2 reply;Failed to read Speed KI (0x03);");
  // The failed gain is printed as 0 and the later ones are still read. A substring is searched
  // because the stream already holds the lines from opening the socket.
  EXPECT_NE(rig.out.str().find("---- Current PID Gains ----\nSpeed  KP: 0.08\nSpeed  KI: 0\nPos    KP: 0.16\n"
                               "Pos    KI: 0.2\nPos    KD: 0.24\n"),
            std::string::npos)
      << rig.out.str();
}

namespace {

// A bus whose fault-query write does not return while frozen is set: the thread writing it
// stands still inside its exchange, holding the drive's lock, as a faulted thread would.
class FreezingSocket : public korva::sim::FakeCanSocket {
 public:
  // Keeps a reference, so the atomic must outlive the socket; the test declares it before the
  // drive.
  FreezingSocket(int fd, std::atomic<int>& frozen) : FakeCanSocket(fd, "can0"), frozen_(frozen) {}
  ssize_t write(const void* buf, size_t count) override {
    // Only a fault query is caught, so a stop frame from another thread passes even while the
    // first writer stands still.
    if (static_cast<const GimFrame*>(buf)->data[0] == 0xB2 && frozen_ == 1) {
      // Moving from 1 to 2 tells the test that the writer is inside. The query itself is passed on
      // only after release, so it cannot reach the peer ahead of the stop.
      frozen_ = 2;
      while (frozen_ == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return FakeCanSocket::write(buf, count);
  }

 private:
  std::atomic<int>& frozen_;
};

}  // namespace

TEST(Servo2Gim, EmergencyStopDoesNotWaitForAFrozenHolder) {
  std::atomic<int> frozen{0};  // 1 armed, 2 a writer stands still, 0 released
  std::atomic<int> peer{-1};
  // Each CAN socket opened becomes one end of a socket pair, with the other end left to the test.
  // SOCK_SEQPACKET keeps message boundaries, so one frame written is one frame read.
  korva::hostio::fake::add_socket_domain(PF_CAN, [&](int, int) -> std::shared_ptr<korva::hostio::FakeFile> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    peer = pair[1];
    return std::make_shared<FreezingSocket>(pair[0], frozen);
  });
  // Runs on an early return from an ASSERT as well; otherwise the registered lambda would outlive
  // the locals it captures by reference.
  struct Unregister {
    ~Unregister() { korva::hostio::fake::remove_socket_domain(PF_CAN); }
  } unregister;
  GimDrive drive([](const std::string&) {}, nullptr, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(drive.gmInitCan());
  // Takes just one frame off the peer, so it also proves that nothing else went out before the
  // stop.
  auto stopSeen = [&] {
    struct can_frame f {};
    return korva::sim::readCanFrame(peer, f, std::chrono::seconds(1)) && f.can_id == 1 && f.data[0] == 0x92;
  };

  EXPECT_EQ(drive.emergencyStop(std::chrono::milliseconds(100)), GimDrive::Emergency::kSent);
  EXPECT_TRUE(stopSeen());

  frozen = 1;
  std::thread holder([&] { drive.gmGetFault(); });
  // Without this wait the stop could find the lock still free and return kSent. It is an EXPECT
  // because returning with the holder thread unjoined would terminate the program.
  EXPECT_TRUE(korva::sim::waitUntil([&] { return frozen == 2; }, std::chrono::seconds(2)));
  const auto t0 = Clock::now();
  EXPECT_EQ(drive.emergencyStop(std::chrono::milliseconds(100)), GimDrive::Emergency::kSentBesideHolder);
  const auto waited = Clock::now() - t0;
  // The lower bound shows that the stop first gave the holder its full 100 ms; the upper one, that
  // it then wrote without the lock.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(1));
  EXPECT_TRUE(stopSeen());
  // The release must precede the join, or the holder would spin forever.
  frozen = 0;
  holder.join();

  drive.gmCloseCan();
  EXPECT_EQ(drive.emergencyStop(std::chrono::milliseconds(100)), GimDrive::Emergency::kNotSent);
  ::close(peer);
}

namespace {

// A bus whose reads stand still while stalled is set: a drive, or a bus, slow to answer.
class StallingSocket : public korva::sim::FakeCanSocket {
 public:
  StallingSocket(int fd, std::atomic<int>& stalled) : FakeCanSocket(fd, "can0"), stalled_(stalled) {}
  // Once the first armed read has set 2, every reader of this socket stands still until the test
  // changes the value, before any byte is taken.
  ssize_t read(void* buf, size_t count) override {
    if (stalled_ == 1) stalled_ = 2;
    while (stalled_ == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FakeCanSocket::read(buf, count);
  }

 private:
  std::atomic<int>& stalled_;
};

}  // namespace

// A stop never waits on a read: neither on a reply that is slow to come nor on the drain of
// stale ones.
TEST(Servo2Gim, StopDoesNotWaitForASlowRead) {
  std::atomic<int> stalled{0};  // 1 armed, 2 a reader stands still, 0 released
  std::atomic<int> peer{-1};
  korva::hostio::fake::add_socket_domain(PF_CAN, [&](int, int) -> std::shared_ptr<korva::hostio::FakeFile> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    peer = pair[1];
    return std::make_shared<StallingSocket>(pair[0], stalled);
  });
  struct Unregister {
    ~Unregister() { korva::hostio::fake::remove_socket_domain(PF_CAN); }
  } unregister;
  GimDrive drive([](const std::string&) {}, nullptr, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(drive.gmInitCan());

  stalled = 1;
  std::thread reader([&] { drive.gmGetFault(); });
  ASSERT_TRUE(korva::sim::waitUntil([&] { return stalled == 2; }, std::chrono::seconds(2)));
  std::atomic<bool> stopped{false};
  // The stop runs on a thread of its own so that one stuck behind the read fails the test instead
  // of hanging it.
  std::thread stopper([&] { stopped = drive.gmStopMotor(); });
  const bool in_time = korva::sim::waitUntil([&] { return stopped.load(); }, std::chrono::seconds(1));
  // Released and joined before the result is checked, since a stuck stop could not finish
  // otherwise; in_time keeps what was true before the release.
  stalled = 0;
  stopper.join();
  reader.join();
  EXPECT_TRUE(in_time) << "the STOP waited for the read";
  // The fault query may lie ahead of the stop, so all frames are read until 100 ms pass without
  // one.
  bool stop_seen = false;
  struct can_frame f {};
  while (korva::sim::readCanFrame(peer, f, std::chrono::milliseconds(100))) stop_seen |= f.data[0] == 0x92;
  EXPECT_TRUE(stop_seen);
  drive.gmCloseCan();
  ::close(peer);
}

// A full transmit queue refuses frames (ENOBUFS) until the bus drains it: a STOP is written
// again meanwhile, on the service's way and on the signal stop's, and a frame that is no stop
// is not.
TEST(Servo2Gim, StopGetsThroughAFullTransmitQueue) {
  korva::sim::FakeCanBus bus;
  std::vector<std::string> errors;
  GimDrive drive([&errors](const std::string& e) { errors.push_back(e); }, nullptr, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(drive.gmInitCan());
  const int peer = bus.peer(0, std::chrono::seconds(1));
  ASSERT_GE(peer, 0);
  // Writes to the socket directly, past the drive and its error reports, until a frame is refused.
  // True needs at least one accepted frame and ENOBUFS, so a broken socket does not pass for a
  // full queue.
  auto fill = [&] {
    const GimFrame frame = korva::servo2::gimVelocityFrame(1.0f);
    int n = 0;
    while (korva::hostio::write(drive.socketFd(), &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) ++n;
    return n > 0 && errno == ENOBUFS;
  };
  // The bus drains the queue a while after it filled; the stop frame is the last one through.
  auto drainLater = [&] {
    return std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      struct can_frame f {};
      while (korva::sim::readCanFrame(peer, f, std::chrono::milliseconds(300))) {
      }
    });
  };
  ASSERT_TRUE(fill());
  // Nothing drains the queue yet, so this frame fails at once and leaves the only error expected
  // at the end.
  EXPECT_FALSE(drive.gmSendMotorVelocity(0.5f));

  std::thread drain = drainLater();
  // The queue stays full for about 100 ms more, so success means the STOP was tried again after
  // being refused.
  EXPECT_TRUE(drive.gmStopMotor());
  drain.join();

  ASSERT_TRUE(fill());
  // The first drain thread has been joined, as assigning to a joinable std::thread would terminate
  // the program.
  drain = drainLater();
  EXPECT_EQ(drive.emergencyStop(std::chrono::milliseconds(100)), GimDrive::Emergency::kSent);
  drain.join();
  // The refused attempts of both stops leave no message, since each stop got through in the end.
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to send CAN frame"}));
}
