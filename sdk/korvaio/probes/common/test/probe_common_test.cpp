/*
 * Checks the probe helpers without hardware: number parsing at the edges of its ranges, the rate
 * report and device creation. The rate tests hand RateReport a clock that reads a local variable,
 * so elapsed times are exact and nothing sleeps. The creation test uses a small factory of its own
 * and expects the process to exit when the device does not fit.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Core/Device.hpp"
#include "Core/Factory.hpp"
#include "korva/probe/probe.hpp"

using korva::probe::parseDouble;
using korva::probe::parseNumber;
using korva::probe::RateReport;

TEST(ProbeNumbers, AcceptOnlyWholeDecimalsInRange) {
  struct Case {
    const char* text;
    std::optional<long long> as_int;
    std::optional<unsigned> as_byte;
  };
  // The byte column shows the range check of the narrower type: 256 is a good long long but no
  // std::uint8_t. The last three rows sit on the 64-bit limits, where one more than the maximum
  // must be refused while the minimum, whose magnitude is larger by one, must pass.
  const Case cases[] = {
      {"0", 0, 0u},          {"255", 255, 255u},   {"256", 256, std::nullopt},
      {"-1", -1, std::nullopt}, {"+7", 7, 7u},      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},           {"12a", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},          {"0x10", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807LL, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<long long>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNumber<long long>(c.text), c.as_int) << c.text;
    const auto byte = parseNumber<std::uint8_t>(c.text);
    EXPECT_EQ(byte ? std::optional<unsigned>(*byte) : std::nullopt, c.as_byte) << c.text;
  }
  EXPECT_EQ(parseNumber<int>("2147483648"), std::nullopt);
  EXPECT_EQ(parseNumber<int>("-2147483648"), -2147483648LL);
  EXPECT_EQ(parseDouble("1.5"), 1.5);
  EXPECT_EQ(parseDouble("-2e3"), -2000.0);
  // strtod itself would take "nan", "inf" and the leading space, so these cases depend on
  // parseDouble's own checks.
  for (const char* bad : {"", "1.5x", "nan", "inf", "1e999", " 1"}) EXPECT_EQ(parseDouble(bad), std::nullopt) << bad;
}

TEST(ProbeRateReport, ReportsEveryIntervalWithTheElapsedTime) {
  std::chrono::steady_clock::time_point now{};
  // The clock captures now by reference, so moving the variable moves the report's time.
  RateReport rate(10, [&] { return now; });
  for (int i = 1; i < 10; ++i) {
    now += std::chrono::milliseconds(5);
    EXPECT_FALSE(rate.pass()) << i;
  }
  now += std::chrono::milliseconds(5);
  // Ten steps of 5 ms make 50 ms, and 10 × 1000 / 50 gives the 200 Hz printed below.
  ASSERT_TRUE(rate.pass());
  EXPECT_EQ(rate.elapsedMs(), 50);  // measured from construction
  std::ostringstream out;
  rate.print(out);
  EXPECT_EQ(out.str(), "iteration: 10   -    approx. frequency [Hz]: 200\n");

  // The next report measures from the previous one; 0 ms gives inf, not a trap.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(rate.pass());
  ASSERT_TRUE(rate.pass());
  EXPECT_EQ(rate.elapsedMs(), 0);
  std::ostringstream inf;
  rate.print(inf, "frame: ");
  EXPECT_EQ(inf.str(), "frame: 20   -    approx. frequency [Hz]: inf\n");
}

TEST(ProbeRateReport, TestingFirstReportsOnTheFirstPass) {
  std::chrono::steady_clock::time_point now{};
  RateReport rate(1000, [&] { return now; });
  now += std::chrono::milliseconds(3);
  EXPECT_TRUE(rate.passTestingFirst());
  EXPECT_EQ(rate.count(), 1);
  EXPECT_EQ(rate.elapsedMs(), 3);
  // The first pass left the count at 1, so passes 2 to 1000 test counts 1 to 999, and only pass
  // 1001 tests 1000.
  for (int i = 2; i <= 1000; ++i) EXPECT_FALSE(rate.passTestingFirst()) << i;
  EXPECT_TRUE(rate.passTestingFirst());  // pass 1001
  EXPECT_EQ(rate.count(), 1001);
}

namespace {
struct Shape : KorvaIO::Base {
  bool Init(const KorvaIO::ConfigBase&, KorvaIO::VoidResponse&) override { return true; }
  bool Ping(KorvaIO::VoidResponse&) override { return true; }
};
struct Circle : Shape {};
struct Square : Shape {};
enum class ShapeId : unsigned char { Circle = 0, Square = 1, Unknown = 2 };
struct ShapeFactory : KorvaIO::Detail::FactoryOf<Shape, ShapeId> {
  ShapeFactory() {
    Register<0, Circle>();
    Register<1, Square>();
  }
};
}  // namespace

// EXPECT_EXIT runs its statement in a child process and matches the text against standard error,
// which is where noDevice writes. Square fails the cast to Circle, and Unknown has no registered
// class; both must end with the same status.
TEST(ProbeCreate, GivesTheConcreteDeviceOrStops) {
  ShapeFactory factory;
  EXPECT_NE(korva::probe::create<Circle>(factory, ShapeId::Circle), nullptr);
  EXPECT_EXIT(korva::probe::create<Circle>(factory, ShapeId::Square), ::testing::ExitedWithCode(korva::probe::kFailureStatus),
              "cannot create");
  EXPECT_EXIT(korva::probe::create<Circle>(factory, ShapeId::Unknown), ::testing::ExitedWithCode(korva::probe::kFailureStatus),
              "cannot create");
}
