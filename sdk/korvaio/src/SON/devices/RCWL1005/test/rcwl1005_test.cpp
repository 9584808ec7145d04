// The ultrasonic sensor against the simulated ranger: good frames, corrupt frames, noise.
#include <termios.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SON/SON.hpp"
#include "korva/sim/board_root.hpp"
#include "Util/UART_io.hpp"
#include "korva/sim/ultrasonic.hpp"
#include "korva/sim/wait.hpp"

using namespace KorvaIO;
using KorvaIO::SON::RCWL1005;
using KorvaIO::SON::RCWL1005_Config;
using ::testing::HasSubstr;

namespace {

// One simulated ranger behind the device path of the default config, plus a factory-made sensor.
// The link has to exist before init() opens the port, and init() is left to the tests so that
// calls before it can be tried too.
struct Bench {
  korva::sim::BoardRoot root;
  korva::sim::UltrasonicSim sim;
  std::unique_ptr<SON::Base> sonar;
  explicit Bench(korva::sim::UltrasonicOptions o = {}) : sim(o)
  {
    sim.port().linkInto(root.dir(), "/dev/ttySTM1");
    SON::Factory f;
    sonar = f.Create(SON::Devices::RCWL1005);
  }
  bool init(uint16_t read_timeout_ms = 100)
  {
    RCWL1005_Config c = RCWL1005_Config::Default();
    c.read_timeout_ms = read_timeout_ms;
    VoidResponse r;
    return sonar->Init(c, r);
  }
  // ReadNewestDistance is not part of SON::Base, so tests cast down to reach it; a wrong type
  // throws.
  RCWL1005& device() { return dynamic_cast<RCWL1005&>(*sonar); }
};

}  // namespace

TEST(RCWL1005, FrameDecoding)
{
  RCWL1005 d;
  const std::vector<unsigned char> good = {0x5A, 0x5A, 0x45, 0x02, 0x03, 0xE8, 0xE6};
  uint16_t distance = 0;
  uint8_t sum = 0;
  EXPECT_EQ(d.calculate_checksum(good), 0xE6);
  EXPECT_TRUE(d.parse_frame(good, distance, sum));
  EXPECT_EQ(distance, 1000);
  auto bad = good;
  bad[6] = 0xE7;
  EXPECT_FALSE(d.parse_frame(bad, distance, sum));
  EXPECT_EQ(sum, 0xE7);  // outputs written once the header matches
  EXPECT_FALSE(d.parse_frame({0x5A, 0x5A, 0x45, 0x02, 0x03, 0xE8}, distance, sum));
  // 0xFB from the header plus twice 0xFF is 0x2F9, so the largest distance carries the sum 0xF9.
  EXPECT_EQ(korva::sim::ultrasonicFrame(65535), (std::vector<unsigned char>{0x5A, 0x5A, 0x45, 0x02, 0xFF, 0xFF, 0xF9}));
}

TEST(RCWL1005, ReadsFramesFromTheStream)
{
  // printed is the exact standard output. Noise goes without a line, while a bad sum prints the
  // frame in hex without leading zeros, so 0x02 shows as 2.
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    float distance;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"plain frame", {0x5A, 0x5A, 0x45, 0x02, 0x03, 0xE8, 0xE6}, 1000.0f, ""},
      {"noise before the header", {0x00, 0x5A, 0x11, 0x5A, 0x5A, 0x45, 0x02, 0x00, 0x64, 0x5F}, 100.0f, ""},
      {"largest distance", {0x5A, 0x5A, 0x45, 0x02, 0xFF, 0xFF, 0xF9}, 65535.0f, ""},
      {"bad frame is dropped whole",
       {0x5A, 0x5A, 0x45, 0x02, 0x03, 0xE8, 0xE7, 0x5A, 0x5A, 0x45, 0x02, 0x00, 0x64, 0x5F}, 100.0f,
       "Invalid checksum, frame discarded: 5a 5a 45 2 3 e8 e7 \n"},
  };
  for (const auto& c : cases) {
    Bench b;
    b.sim.setSilent(true);  // only what the case injects
    b.sim.start();
    ASSERT_TRUE(b.init()) << c.name;
    b.sim.inject(c.bytes);
    testing::internal::CaptureStdout();
    ValueResponse<float> v;
    const bool ok = b.sonar->ReadDistance(v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
    ASSERT_TRUE(ok) << c.name << ": " << v.message;
    EXPECT_EQ(v.value, c.distance) << c.name;
  }
}

// ReadDistance takes the oldest frame waiting; ReadNewestDistance the newest valid one.
TEST(RCWL1005, NewestOfTheFramesWaiting)
{
  auto frames = [](std::initializer_list<unsigned int> mm) {
    std::vector<unsigned char> bytes;
    for (unsigned int d : mm) {
      const auto f = korva::sim::ultrasonicFrame(d);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
  };
  auto badLast = frames({100, 200, 300});
  // Flipping the lowest bit of the last byte spoils the 300 frame's sum, so 200 is the newest
  // valid one.
  badLast.back() ^= 1;
  auto cutLast = frames({100, 200, 300});
  // Leaves 18 bytes: two whole frames and the bare 4-byte header of the third. The rest never
  // comes, so the newest read has to answer 200 without waiting for it.
  cutLast.resize(cutLast.size() - 3);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    float oldest, newest;
  };
  const std::vector<Case> cases = {
      {"three frames", frames({100, 200, 300}), 100.0f, 300.0f},
      {"newest with a bad sum", badLast, 100.0f, 200.0f},
      {"newest cut off", cutLast, 100.0f, 200.0f},
      {"one frame", frames({700}), 700.0f, 700.0f},
  };
  for (const auto& c : cases) {
    for (bool newest : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (newest ? ", newest" : ", oldest"));
      Bench b;
      b.sim.setSilent(true);
      b.sim.start();
      ASSERT_TRUE(b.init());
      b.sim.inject(c.bytes);
      // ReadNewestDistance takes just what has arrived at the time of the call, so all injected
      // bytes must be in the port first. back() is this bench's record, as each successful Init
      // appends one.
      ASSERT_TRUE(korva::sim::waitUntil(
          [&] { return KorvaIO::Util::SerialIO::BytesWaiting(KorvaIO::SON::_rcwl1005_resources.back()->uart->fd) ==
                       static_cast<int>(c.bytes.size()); },
          std::chrono::seconds(2)));
      testing::internal::CaptureStdout();
      ValueResponse<float> v;
      const bool ok = newest ? b.device().ReadNewestDistance(v) : b.sonar->ReadDistance(v);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(ok) << v.message;
      EXPECT_EQ(v.value, newest ? c.newest : c.oldest);
    }
  }
  // Nothing waiting: the next frame to come, or the read limit's failure.
  Bench b;
  b.sim.setSilent(true);
  b.sim.start();
  ASSERT_TRUE(b.init());
  // Sends late enough for the read to find the port empty and go into its wait; 150 ms is well
  // inside the 1000 ms limit.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    b.sim.inject(frames({1234}));
  });
  ValueResponse<float> v;
  EXPECT_TRUE(b.device().ReadNewestDistance(v)) << v.message;
  late.join();
  EXPECT_EQ(v.value, 1234.0f);
  // Nothing more is sent, so this one runs the full second before failing.
  EXPECT_FALSE(b.device().ReadNewestDistance(v));
  EXPECT_THAT(v.message, HasSubstr("No valid distance frame"));
}

TEST(RCWL1005, FrameSplitAcrossReadPeriods)
{
  Bench b;
  b.sim.setSilent(true);
  b.sim.start();
  ASSERT_TRUE(b.init());
  const auto frame = korva::sim::ultrasonicFrame(1234);
  // The seven bytes spread over 6 * 120 = 720 ms: single reads time out in between, yet the frame
  // completes within the 1000 ms limit. waitForFrame must keep its partial buffer across those
  // empty reads.
  std::thread writer([&] {
    for (unsigned char byte : frame) {
      b.sim.inject({byte});
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // longer than one VTIME
    }
  });
  ValueResponse<float> v;
  EXPECT_TRUE(b.sonar->ReadDistance(v)) << v.message;
  writer.join();
  EXPECT_EQ(v.value, 1234.0f);
}

TEST(RCWL1005, StreamingSensorWithNoise)
{
  // Bad sums, noise and split writes are mixed at 0.3 each with a fixed seed. Every read must
  // still give 842, which shows that bad frames are skipped and not returned.
  korva::sim::UltrasonicOptions o;
  o.distance_mm = 842;
  o.period_ms = 20;
  o.bad_checksum = 0.3;
  o.noise = 0.3;
  o.split = 0.3;
  o.seed = 3;
  Bench b(o);
  b.sim.start();
  ASSERT_TRUE(b.init());
  VoidResponse r;
  EXPECT_TRUE(b.sonar->Ping(r)) << r.message;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) {
    ValueResponse<float> v;
    ASSERT_TRUE(b.sonar->ReadDistance(v)) << v.message;
    EXPECT_EQ(v.value, 842.0f);
  }
  testing::internal::GetCapturedStdout();
}

TEST(RCWL1005, SilentSensorAndFailures)
{
  Bench b;
  b.sim.setSilent(true);
  b.sim.start();

  ValueResponse<float> v;
  VoidResponse r;
  EXPECT_FALSE(b.sonar->ReadDistance(v));  // before Init: no port touched
  EXPECT_THAT(v.message, HasSubstr("not initialised"));
  EXPECT_FALSE(b.sonar->Ping(r));

  ASSERT_TRUE(b.init());
  EXPECT_TRUE(b.sonar->Ping(r)) << "succeeds without an answer";
  // The ping before Init wrote nothing, so only this one counts.
  EXPECT_EQ(b.sim.pings(), 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.sonar->ReadDistance(v));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(v.message, HasSubstr("No valid distance frame"));

  // A second Init appends a second record; a failing one leaves the device unusable.
  ASSERT_TRUE(b.init(99));
  EXPECT_EQ(b.sonar->resource_index, 1);
  EXPECT_EQ(KorvaIO::SON::_rcwl1005_resources.size(), 2u);
  struct termios t {};
  ASSERT_EQ(tcgetattr(KorvaIO::SON::_rcwl1005_resources[1]->uart->fd, &t), 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

  RCWL1005_Config c = RCWL1005_Config::Default();
  c.settings.port = "/dev/ttyMissing";
  EXPECT_FALSE(b.sonar->Init(c, r));
  EXPECT_EQ(r.message, "ERROR: failed to open serial port.");
  // The port is opened before the record is appended, so the failure adds none and the two earlier
  // records stay in the list.
  EXPECT_EQ(KorvaIO::SON::_rcwl1005_resources.size(), 2u);
  EXPECT_FALSE(b.sonar->ReadDistance(v));
  EXPECT_THAT(v.message, HasSubstr("not initialised"));
}
