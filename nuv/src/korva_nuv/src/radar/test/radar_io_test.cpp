// The radar driver on a pseudo-terminal: frames to state and values, the command frames, the
// port set-up and its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/pty_port.hpp>
#include <korva/sim/radar60.hpp>
#include <korva/sim/wait.hpp>

#include "RadarIO.hpp"

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using korva::sim::radarFrame;

namespace {

// One end of a pseudo-terminal stands in for the radar and the driver opens the other end under
// its usual device path. Members are destroyed in reverse order, so the driver goes first, then
// the port, then the board root that holds the link.
struct Bench {
  korva::sim::BoardRoot board;
  korva::sim::PtyPort port;
  BreathHeart60GHz radar{"/dev/ttySTM1"};
  // The link has to exist before openSerial, which looks the device up by path. The exact text is
  // compared, so a change to the driver's start-up lines fails every test that uses this bench.
  Bench() {
    port.linkInto(board.dir(), "/dev/ttySTM1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(radar.openSerial(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Port open with settings 115200 8N1!\nPort open!\n");
  }
  void write(const Bytes& b) { port.write(b.data(), b.size()); }
  // Returns what the driver sent. The short sleep after the first readable byte lets the rest of a
  // command arrive; when nothing was sent, the wait runs out and the result is empty.
  Bytes written() {
    port.waitReadable(500);
    std::this_thread::sleep_for(20ms);
    return port.readAvailable();
  }
};

enum class Decoder { Presence, Vitals, Sleep };

// The decoder must suit the frame's class: each call takes a frame off the line, and one of
// another class is used up without a result, leaving state 0.
void decode(BreathHeart60GHz& radar, Decoder d) {
  if (d == Decoder::Presence) radar.HumanExisFunc();
  if (d == Decoder::Vitals) radar.BreathHeart();
  if (d == Decoder::Sleep) radar.SleepInfDecode();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Runs each table row on a fresh bench: bytes go in, one decoder call is made, then state and
// values are compared. A frame is 0x53 0x59, control, command, a two-byte length with the high
// byte first, the data, a sum, and 0x54 0x43. The sum is the low byte of everything before it:
// 53+59+80+03+00+01+05 is 0x135, so 0x35.
TEST(RadarIO, FramesToStateAndValues) {
  // Read as a frame, its length field would be 0x1111, or 4369 data bytes, far more than follow.
  Bytes no_end(100, 0x11);  // a body of 100 bytes without 0x43
  Bytes bad_sum = radarFrame(0x85, 0x02, {72});
  // With one data byte the sum is at index 7 and the tail at 8 and 9; flipping all bits guarantees
  // a mismatch.
  bad_sum[7] ^= 0xFF;
  Bytes bad_tail = radarFrame(0x85, 0x02, {72});
  bad_tail[8] = 0x55;
  Bytes long_length = radarFrame(0x85, 0x02, {72});
  long_length[5] = 0x02;  // claims two data bytes
  Bytes cut = radarFrame(0x85, 0x02, {72});
  // What remains is 53 59 85 02 00, so the next frame's 0x53 becomes the low length byte: 0x0053,
  // or 83 data bytes.
  cut.resize(5);  // header, control, command and half the length
  // The cut frame's length comes from the next header: the reader waits for that many bytes.
  Bytes breaths;
  // Nine frames of 10 bytes give 90. The false frame needs 83 data bytes plus 3 for sum and tail,
  // so the reader gets its fill without waiting for its time limit.
  for (int i = 0; i < 9; ++i) breaths = concat({breaths, radarFrame(0x81, 0x02, {15})});
  // Builds a check for the number of damaged frames. The count is captured by value because the
  // returned lambda outlives the call.
  auto dropped = [](unsigned long n) {
    return [n](const BreathHeart60GHz& r) { EXPECT_EQ(r.bad_frames, n); };
  };
  struct Case {
    const char* name;
    Decoder decoder;
    // Leaves an earlier result in the driver, so a row can show that it is replaced: the short
    // distance report must end in state 0, not in the 7 of the report before it.
    Bytes before;  // decoded first with the same decoder
    Bytes bytes;
    // State expected after the last decode; 0 means that no report was decoded.
    int state;
    std::function<void(const BreathHeart60GHz&)> check;
  };
  const Case cases[] = {
      {"activity", Decoder::Presence, {}, {0x53, 0x59, 0x80, 0x03, 0x00, 0x01, 0x05, 0x35, 0x54, 0x43}, 6,
       [](const BreathHeart60GHz& r) {
         EXPECT_EQ(r.activity, 5);
         // The eight bytes after the header lie at msg[1] to msg[8], so the activity value 0x05 is
         // msg[5].
         EXPECT_EQ(Bytes(r.msg + 1, r.msg + 9), (Bytes{0x80, 0x03, 0x00, 0x01, 0x05, 0x35, 0x54, 0x43}));
         // Seven is the index of the closing 0x43 among those eight bytes, counted from 0.
         EXPECT_EQ(r.count, 7);
       }},
      {"nobody", Decoder::Presence, {}, radarFrame(0x80, 0x01, {0}), 1, nullptr},
      {"somebody", Decoder::Presence, {}, radarFrame(0x80, 0x01, {1}), 2, nullptr},
      {"presence value not listed", Decoder::Presence, {}, radarFrame(0x80, 0x01, {2}), 0, nullptr},
      {"moving", Decoder::Presence, {}, radarFrame(0x80, 0x02, {2}), 5, nullptr},
      {"distance", Decoder::Presence, {}, radarFrame(0x80, 0x04, {0x01, 0x90}), 7,
       [](const BreathHeart60GHz& r) { EXPECT_FLOAT_EQ(r.distance, 4.0f); }},
      {"a 0x43 data byte is data", Decoder::Presence, radarFrame(0x80, 0x04, {0x01, 0x90}),
       radarFrame(0x80, 0x04, {0x43, 0x20}), 7,
       [](const BreathHeart60GHz& r) { EXPECT_FLOAT_EQ(r.distance, (0x43 * 256 + 0x20) / 100.0f); }},
      {"a report shorter than its values is not decoded", Decoder::Presence, radarFrame(0x80, 0x04, {0x01, 0x90}),
       radarFrame(0x80, 0x04, {0x02}), 0, dropped(0)},
      {"position", Decoder::Presence, {}, radarFrame(0x80, 0x05, {0x01, 0x2C, 0x81, 0x2C, 0x80, 0x00}), 8,
       [](const BreathHeart60GHz& r) {
         EXPECT_FLOAT_EQ(r.x, 3.0f);
         EXPECT_FLOAT_EQ(r.y, -3.0f);
         // Negative zero compares equal to zero, so only the sign bit shows that 0x80 0x00 kept
         // its sign.
         EXPECT_TRUE(r.z == 0.0f && std::signbit(r.z));
       }},
      {"100 body bytes without 0x43 are dropped", Decoder::Presence, {},
       concat({{0x53, 0x59}, no_end, radarFrame(0x80, 0x01, {1})}), 2, nullptr},
      {"garbage before a header", Decoder::Presence, {},
       concat({{0x00, 0x53, 0x12, 0xFF, 0x59, 0x53, 0x53}, radarFrame(0x80, 0x03, {9})}), 6,
       [](const BreathHeart60GHz& r) { EXPECT_EQ(r.activity, 9); }},
      {"a vital-sign frame is lost on the presence decoder", Decoder::Presence, {}, radarFrame(0x85, 0x02, {72}), 0,
       nullptr},
      {"a presence frame is lost on the vital-sign decoder", Decoder::Vitals, {}, radarFrame(0x80, 0x01, {1}), 0,
       nullptr},
      {"bad sum dropped, the next frame taken", Decoder::Vitals, {}, concat({bad_sum, radarFrame(0x85, 0x02, {60})}),
       9,
       [&](const BreathHeart60GHz& r) {
         EXPECT_EQ(r.heart_rate, 60);
         dropped(1)(r);
       }},
      {"bad tail dropped", Decoder::Vitals, {}, concat({bad_tail, radarFrame(0x81, 0x02, {15})}), 21, dropped(1)},
      {"wrong length dropped", Decoder::Vitals, {}, concat({long_length, radarFrame(0x81, 0x02, {15})}), 21,
       dropped(1)},
      {"a frame cut short does not take the next header's bytes", Decoder::Vitals, {},
       concat({cut, radarFrame(0x85, 0x02, {60}), breaths}), 9,
       [&](const BreathHeart60GHz& r) {
         // The 60 comes from the frame whose first bytes were taken for the cut frame's length and
         // data, so rejecting a frame must not discard the bytes read for it.
         EXPECT_EQ(r.heart_rate, 60);
         dropped(1)(r);
       }},
      {"a header after a lone 0x53", Decoder::Vitals, {}, concat({{0x53}, radarFrame(0x85, 0x02, {61})}), 9,
       [](const BreathHeart60GHz& r) { EXPECT_EQ(r.heart_rate, 61); }},
      {"heart wave", Decoder::Vitals, {}, radarFrame(0x85, 0x05, {1, 2, 3, 4, 5}), 16,
       [](const BreathHeart60GHz& r) { EXPECT_EQ(Bytes(r.heart_wave, r.heart_wave + 5), (Bytes{1, 2, 3, 4, 5})); }},
      {"breathing slow", Decoder::Vitals, {}, radarFrame(0x81, 0x01, {3}), 19, nullptr},
      {"breath rate", Decoder::Vitals, {}, radarFrame(0x81, 0x02, {16}), 21,
       [](const BreathHeart60GHz& r) { EXPECT_EQ(r.breath_rate, 16); }},
      {"breath wave", Decoder::Vitals, {}, radarFrame(0x81, 0x05, {9, 8, 7, 6, 5}), 22,
       [](const BreathHeart60GHz& r) { EXPECT_EQ(r.breath_wave[4], 5); }},
      {"sleep state", Decoder::Sleep, {}, radarFrame(0x84, 0x02, {1}), 33,
       [](const BreathHeart60GHz& r) { EXPECT_FALSE(r.frame_ready); }},
      {"sleep quality report", Decoder::Sleep, {},
       radarFrame(0x84, 0x0D, {7, 0x01, 0x02, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 41,
       [](const BreathHeart60GHz& r) {
         EXPECT_EQ(r.sleep_quality, 7);
         // High byte first: 0x01 0x02 is 258.
         EXPECT_EQ(r.sleep_quality_time, 0x0102);
         // Of the twelve data bytes, one is the quality and two are the time; the other nine fill
         // the report, so index 8 holds the last one.
         EXPECT_EQ(r.sleep_quality_report[8], 11);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench per row keeps unread bytes and old values from reaching the next row.
    Bench b;
    if (!c.before.empty()) {
      b.write(c.before);
      decode(b.radar, c.decoder);
    }
    // The bytes must be on the line before the decoder is called, since it blocks until it has a
    // frame or gives up.
    b.write(c.bytes);
    decode(b.radar, c.decoder);
    EXPECT_EQ(b.radar.state, c.state);
    if (c.check) c.check(b.radar);
  }
}

// The top bit is a sign and the other 15 bits are hundredths, not two's complement: 0x81 0x2C is
// -(300 / 100) = -3.00, where two's complement would give -324.68.
TEST(RadarIO, Byte2Int) {
  EXPECT_FLOAT_EQ(BreathHeart60GHz::Byte2Int(0x01, 0x2C), 3.0f);
  EXPECT_FLOAT_EQ(BreathHeart60GHz::Byte2Int(0x81, 0x2C), -3.0f);
  const float minus_zero = BreathHeart60GHz::Byte2Int(0x80, 0x00);
  EXPECT_TRUE(minus_zero == 0.0f && std::signbit(minus_zero));
  EXPECT_FLOAT_EQ(BreathHeart60GHz::Byte2Int(0x7F, 0xFF), 327.67f);
}

// Compares each command byte for byte with its console line. An unknown mode must print the error
// and send nothing.
TEST(RadarIO, CommandFrames) {
  Bench b;
  EXPECT_EQ(b.port.clientBaud(), 115200u);
  struct Case {
    int mode;
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {1, {0x53, 0x59, 0x84, 0x0F, 0x00, 0x01, 0x00, 0x40, 0x54, 0x43}, "Real-time data transfer mode ON!\n"},
      {2, {0x53, 0x59, 0x84, 0x0F, 0x00, 0x01, 0x01, 0x41, 0x54, 0x43}, "Sleep state transfer mode ON!\n"},
      {3, {},
       "Input error, please reselect the mode - 1: indicates real-time transmission mode, 2: indicates sleep state "
       "mode.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::internal::CaptureStdout();
    b.radar.ModeSelectFunc(c.mode);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    // Reading also empties the port, so the next mode is compared with its own bytes alone.
    EXPECT_EQ(b.written(), c.bytes);
  }
  testing::internal::CaptureStdout();
  b.radar.resetFunc();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Radar reset!\n");
  EXPECT_EQ(b.written(), (Bytes{0x53, 0x59, 0x01, 0x02, 0x00, 0x01, 0x0F, 0xBF, 0x54, 0x43}));
}

// The board root has no device linked in, so opening fails with error 2 and fd stays -1. The read
// calls must then return at once with port_failed set, which lets a caller tell a missing port
// from a quiet radar.
TEST(RadarIO, MissingAndClosedPort) {
  korva::sim::BoardRoot board;
  BreathHeart60GHz radar("/dev/ttySTM1");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(radar.openSerial(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error 2 opening /dev/ttySTM1: No such file or directory\n");
  EXPECT_EQ(radar.fd, -1);
  // Every read fails at once: no frame, state 0.
  const auto start = std::chrono::steady_clock::now();
  radar.HumanExisFunc();
  radar.BreathHeart();
  EXPECT_FALSE(radar.frame_ready);
  EXPECT_TRUE(radar.port_failed);
  EXPECT_EQ(radar.state, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  // Attempts to open again can be quiet.
  testing::internal::CaptureStderr();
  EXPECT_EQ(radar.openSerial(/*quiet=*/true), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What the radar loop needs to see a radar go: frames waiting, a frame limit on silence, and a
// hang-up told apart from silence.
TEST(RadarIO, FramesWaitingSilenceAndHangUp) {
  korva::sim::BoardRoot board;
  // Held by pointer so that the test can destroy the radar's end while the driver still has its
  // own end open.
  auto port = std::make_unique<korva::sim::PtyPort>();
  port->linkInto(board.dir(), "/dev/ttySTM1");
  BreathHeart60GHz radar("/dev/ttySTM1");
  testing::internal::CaptureStdout();
  ASSERT_EQ(radar.openSerial(), 1);
  testing::internal::GetCapturedStdout();
  // In milliseconds; short enough to test silence quickly, and the reference for the time bounds
  // below.
  radar.setFrameLimit(300);
  EXPECT_FALSE(radar.frameWaiting());

  const Bytes two = concat({radarFrame(0x80, 0x01, {1}), radarFrame(0x85, 0x02, {72})});
  port->write(two.data(), two.size());
  ASSERT_TRUE(korva::sim::waitUntil([&] { return radar.frameWaiting(); }, 2000ms));
  // Reading and decoding are separate steps here, so the caller can choose the decoder after the
  // frame is in.
  radar.recvRadarBytes();
  EXPECT_TRUE(radar.frame_ready);
  radar.decodePresence();
  EXPECT_EQ(radar.state, 2);
  // Both frames were written together and one read takes just one of them; the second must still
  // be reported, even if the driver has already buffered it.
  EXPECT_TRUE(radar.frameWaiting());
  radar.recvRadarBytes();
  radar.decodeVitals();
  EXPECT_EQ(radar.heart_rate, 72);
  EXPECT_FALSE(radar.frameWaiting());

  // Silence: no frame after the limit, and the port is still there.
  auto start = std::chrono::steady_clock::now();
  radar.recvRadarBytes();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(radar.frame_ready);
  EXPECT_FALSE(radar.port_failed);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 800ms);

  // The other end goes away: the read fails at once.
  port.reset();
  start = std::chrono::steady_clock::now();
  radar.recvRadarBytes();
  took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(radar.frame_ready);
  EXPECT_TRUE(radar.port_failed);
  // Below the 300 ms frame limit, so the return is due to the hang-up and not to the limit running
  // out.
  EXPECT_LT(took, 250ms);
}

// A reader blocked in the middle of a frame must notice the flag set by another thread, so that a
// program can stop without waiting out the radar's silence.
TEST(RadarIO, StopFlagReleasesAWaitingReader) {
  Bench b;
  std::atomic<bool> stop{false};
  b.radar.setStopFlag(&stop);
  b.write({0x53, 0x59, 0x80});  // half a frame, then silence
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    // Taken before the flag is set, so the reader cannot end earlier than this time. The main
    // thread reads it only after join, so it needs no lock.
    stopped_at = std::chrono::steady_clock::now();
    stop = true;
  });
  b.radar.HumanExisFunc();
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  // Released by the flag, long before its own 5 s frame wait; timed from the flag, since a
  // loaded machine may run the stopper late.
  EXPECT_GE(ended, stopped_at);
  EXPECT_LT(ended - stopped_at, korva::sim::scaled(std::chrono::milliseconds(400)));
  // Half a frame is no frame.
  EXPECT_FALSE(b.radar.frame_ready);
  EXPECT_EQ(b.radar.state, 0);
}
