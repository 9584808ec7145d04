// Loop pacing, conversions, zero rules, dead reckoning, offsets and the permanent files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <korva/sim/board_root.hpp>

#include "IMUNodeRules.hpp"

using namespace korva_imu;
using Clock = AdaptivePeriod::Clock;

TEST(ImuAdaptivePeriod, OneWindowPerRule) {
  struct Case {
    const char* what;
    PeriodRule rule;
    double start_hz;
    double period_ms;  // before the window closes
    int passes;
    int elapsed_ms;
    double measured;       // negative: window still open
    double expect_period;  // after the step
  } cases[] = {
      // error 1101 - 1050 = 51: factor clamped to 0.9
      {"fusion 1050 of 1100", fusionRule(1100), 1100, 1000.0 / 1100, 1050, 1000, 1050, 1000.0 / 1100 * 0.9},
      // error 1: factor 0.98
      {"publisher at its exact rate", fusionPublisherRule(100), 100, 10.0, 100, 1000, 100, 10.0 * 0.98},
      // far too slow: -10 %, then the 0.5 ms floor
      {"reader too slow", readerRule(500), 500, 0.52, 100, 1000, 100, 0.5},
      // far too fast: +10 % at most
      {"reader too fast", readerRule(150), 150, 4.0, 300, 1000, 300, 4.4},
      {"fusion publisher too fast", fusionPublisherRule(100), 100, 10.0, 400, 1000, 400, 13.0},
      {"window of 999 ms stays open", readerRule(150), 150, 5.0, 140, 999, -1, 5.0},
      {"longer window scales the count", readerRule(150), 150, 5.0, 300, 2000, 150, 5.0},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    AdaptivePeriod st(c.start_hz, t0);
    st.period_ms = c.period_ms;
    double measured = -1;
    for (int i = 0; i < c.passes; ++i) {
      const auto at = i + 1 == c.passes ? t0 + std::chrono::milliseconds(c.elapsed_ms) : t0 + std::chrono::milliseconds(1);
      measured = adaptPeriod(st, c.rule, 0.02, at);
    }
    EXPECT_NEAR(measured, c.measured, 1e-9) << c.what;
    EXPECT_NEAR(st.period_ms, c.expect_period, 1e-9) << c.what;
    EXPECT_EQ(st.passes, c.measured < 0 ? c.passes : 0) << c.what;
  }
  EXPECT_DOUBLE_EQ(AdaptivePeriod(1100, Clock::now()).period_ms, 1000.0 / 1100);
}

TEST(ImuConversions, BnoAndBmiAxes) {
  const Vec3 a = bnoAcceleration(100.0f, -250.0f, 981.0f);
  EXPECT_FLOAT_EQ(a.x, 1.0f);
  EXPECT_FLOAT_EQ(a.y, -2.5f);
  EXPECT_FLOAT_EQ(a.z, -9.81f);

  const double d = M_PI / 180.0;
  struct Case {
    int rotation;
    std::array<float, 6> in;
    Vec3 acc, gyro;
  } cases[] = {
      // rotation 0: x negated for both, z negated for the angular velocity only
      {0, {1, 2, 3, 10, 20, 30}, {-1, 2, 3}, {-10 * d, 20 * d, -30 * d}},
      {90, {1, 0, 9.8f, 10, 0, 10}, {0, 1, 9.8}, {0, 10 * d, -10 * d}},
      {180, {1, 2, 9.8f, 0, 0, 0}, {1, -2, 9.8}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Vec3 acc, gyro;
    bmiToNodeAxes(c.in, c.rotation, acc, gyro);
    EXPECT_NEAR(acc.x, c.acc.x, 1e-5) << c.rotation;
    EXPECT_NEAR(acc.y, c.acc.y, 1e-5) << c.rotation;
    EXPECT_NEAR(acc.z, c.acc.z, 1e-5) << c.rotation;
    EXPECT_NEAR(gyro.x, c.gyro.x, 1e-5) << c.rotation;
    EXPECT_NEAR(gyro.y, c.gyro.y, 1e-5) << c.rotation;
    EXPECT_NEAR(gyro.z, c.gyro.z, 1e-5) << c.rotation;
  }
}

TEST(ImuZeroRules, StrictThresholds) {
  struct GyroCase {
    double threshold;
    bool kept;
  } gyro_cases[] = {{0.1, false} /* smoothed equals the threshold */, {0.09, true}, {0.2, false}};
  for (const auto& c : gyro_cases) {
    double smoothed = 0.0;
    const Vec3 out = gyroZeroRule({0.6, 0.0, 0.8}, c.threshold, smoothed);  // magnitude 1
    EXPECT_DOUBLE_EQ(smoothed, 0.1);
    EXPECT_EQ(out.x != 0.0, c.kept) << c.threshold;
    if (c.kept) {
      EXPECT_DOUBLE_EQ(out.z, 0.8);
    }
  }
  const Vec3 lin = linearZeroRule({0.0004, -0.0006, -0.0004}, 0.0005);
  EXPECT_EQ(lin.x, 0.0);
  EXPECT_FLOAT_EQ(lin.y, -0.0006f);
  EXPECT_EQ(lin.z, 0.0);

  Vec3 shared{1, 1, 1};
  blend(shared, {3, -1, 1}, 0.5);
  EXPECT_DOUBLE_EQ(shared.x, 2.0);
  EXPECT_DOUBLE_EQ(shared.y, 0.0);
  EXPECT_DOUBLE_EQ(shared.z, 1.0);
}

TEST(ImuDeadReckoning, AccelerationDecayAndStall) {
  // -1 m/s² linear acceleration on x for one second at 150 passes a second, from rest.
  DeadReckoning st;
  const double dt = 1.0 / 150;
  for (int i = 0; i < 150; ++i) deadReckon(st, {-1.0, 0.0, 0.0}, {0.0, 0.0, 0.3 * (i + 1) * dt}, dt);
  EXPECT_NEAR(st.velocity.x, 1.0, 1e-9);
  EXPECT_NEAR(st.position.x, 0.5067, 1e-4);
  EXPECT_EQ(st.velocity.y, 0.0);
  EXPECT_NEAR(st.angular_acceleration.z, 0.3, 1e-9);

  // Below 0.0001 m/s² the velocity decays by 0.98 a pass, then snaps to exactly 0.
  DeadReckoning decay;
  decay.velocity.y = 0.01;
  int passes = 0;
  while (decay.velocity.y != 0.0 && passes < 1000) {
    const double before = decay.velocity.y;
    deadReckon(decay, {0.0, 0.00005, 0.0}, {}, dt);
    if (decay.velocity.y != 0.0) {
      EXPECT_DOUBLE_EQ(decay.velocity.y, before * 0.98);
    }
    ++passes;
  }
  EXPECT_EQ(passes, 228);  // 0.01 * 0.98^228 < 0.0001 <= 0.01 * 0.98^227

  // No time passed: velocity and angular acceleration 0, the previous gyro stays.
  st.previous_gyro = {1, 2, 3};
  deadReckon(st, {-1, 0, 0}, {5, 5, 5}, 0.0);
  EXPECT_EQ(st.velocity.x, 0.0);
  EXPECT_EQ(st.angular_acceleration.z, 0.0);
  EXPECT_EQ(st.previous_gyro.y, 2.0);
}

TEST(ImuOrientation, Offset) {
  const Eigen::Quaterniond q(0.7071068, 0.0, 0.0, 0.7071068);
  const Eigen::Quaterniond none(0, 0, 0, 0);
  struct Case {
    Eigen::Quaterniond offset;
    Eigen::Quaterniond expect;
  } cases[] = {{none, q}, {q, Eigen::Quaterniond(1, 0, 0, 0)}, {Eigen::Quaterniond(1, 0, 0, 0), q}};
  for (const auto& c : cases) {
    const Eigen::Quaterniond r = applyOffset(c.offset, q);
    EXPECT_NEAR(r.w(), c.expect.w(), 1e-6);
    EXPECT_NEAR(r.x(), c.expect.x(), 1e-6);
    EXPECT_NEAR(r.y(), c.expect.y(), 1e-6);
    EXPECT_NEAR(r.z(), c.expect.z(), 1e-6);
  }
}

class ImuFiles : public ::testing::Test {
 protected:
  korva::sim::BoardRoot board;
  const std::string dir = "/opt/korva/config/permanent/";
  void SetUp() override { board.mkdir(dir); }
};

// The parameter text the browser asks for: whatever stands in place of a file (a FIFO nobody
// writes) gives an empty text at once, never a status loop held for ever.
TEST_F(ImuFiles, WholeFileOnlyFromAFile) {
  board.write(dir + "params.yaml", "p1: {}\n");
  EXPECT_EQ(readWholeFile(dir + "params.yaml"), "p1: {}\n");
  board.mkfifo(dir + "fifo.yaml");
  auto read = std::async(std::launch::async, [&] { return readWholeFile(dir + "fifo.yaml"); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "held at the FIFO";
    ::close(::open(board.path(dir + "fifo.yaml").c_str(), O_WRONLY));
  }
  EXPECT_EQ(read.get(), "");
}

TEST_F(ImuFiles, SavedTextFormat) {
  ASSERT_TRUE(saveQuaternionToFile(Eigen::Quaterniond(0.7071068, 0, 0, 0.7071068), dir + "q.vmx"));
  EXPECT_EQ(board.read(dir + "q.vmx"), "0.707107 0 0 0.707107");
  ASSERT_TRUE(saveEulerToFile({359.9375, -0.0000123, 12}, dir + "e.vmx"));
  EXPECT_EQ(board.read(dir + "e.vmx"), "359.938 -1.23e-05 12");
  const double bias[9] = {0, 0, -9.8, 1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(saveBiasToFile(bias, dir + "b.vmx", 6));
  EXPECT_EQ(board.read(dir + "b.vmx"), "0 0 -9.8 1 2 3");
  ASSERT_TRUE(saveBiasToFile(bias, dir + "b.vmx", 7));
  EXPECT_EQ(board.read(dir + "b.vmx"), "");
  ASSERT_TRUE(saveCalibToFile({0, 255, 7}, dir + "c.vmx"));
  EXPECT_EQ(board.read(dir + "c.vmx"), "0 255 7");
  // No folder: the save fails and leaves nothing behind.
  EXPECT_FALSE(saveQuaternionToFile(Eigen::Quaterniond(1, 0, 0, 0), "/opt/korva/none/q.vmx"));

  Eigen::Quaterniond q(0, 0, 0, 0);
  ASSERT_TRUE(loadQuaternionFromFile(q, dir + "q.vmx"));
  EXPECT_DOUBLE_EQ(q.w(), 0.707107);
  EXPECT_DOUBLE_EQ(q.z(), 0.707107);
}

TEST_F(ImuFiles, LoadsAreAllOrNothing) {
  struct Case {
    const char* text;  // nullptr: no file
    bool loaded;
    bool problem;
  } cases[] = {
      {"0.5 1 2 3 4 5", true, false},       {"0.5 1 2 3 4 5 6 7", true, false},  // extras ignored
      {"0.5 1 2 3 x 5", false, true},       {"0.5 1 2 3 4", false, true},        // malformed, too few
      {"0.5 1 2 3 4 5e", false, true},      {nullptr, false, false},             // missing file
      {"nan 1 2 3 4 5", false, true},       {"0.5 1 2 inf 4 5", false, true},    // not finite
      {"0.5 1 2 3 4 -INF", false, true},    {"0.5 1e999 2 3 4 5", false, true},
  };
  for (const auto& c : cases) {
    double bias[6] = {0, 0, -9.8, 0, 0, 0};
    if (c.text) board.write(dir + "bias_1.vmx", c.text);
    else board.remove(dir + "bias_1.vmx");
    std::string problem;
    EXPECT_EQ(loadBiasFromFile(bias, dir + "bias_1.vmx", 6, &problem), c.loaded) << (c.text ? c.text : "missing");
    EXPECT_EQ(!problem.empty(), c.problem) << problem;
    if (c.problem) {
      EXPECT_NE(problem.find("bias_1.vmx"), std::string::npos) << problem;
    }
    EXPECT_DOUBLE_EQ(bias[0], c.loaded ? 0.5 : 0.0);
    EXPECT_DOUBLE_EQ(bias[2], c.loaded ? 2.0 : -9.8);
    EXPECT_DOUBLE_EQ(bias[5], c.loaded ? 5.0 : 0.0);
  }
}

// What a load would refuse is not written, and a writer killed mid-write (over its file size
// limit) leaves the old file, whose next load clears the temporary away.
TEST_F(ImuFiles, NothingNonFiniteOrTornIsLeft) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double bias[6] = {0, 0, -9.7, 0, 0, 0};
  ASSERT_TRUE(saveBiasToFile(bias, dir + "bias_1.vmx", 6));
  const double bad[6] = {0, nan, -9.7, 0, 0, 0};
  EXPECT_FALSE(saveBiasToFile(bad, dir + "bias_1.vmx", 6));
  EXPECT_FALSE(saveQuaternionToFile(Eigen::Quaterniond(1, 0, std::numeric_limits<double>::infinity(), 0), dir + "q.vmx"));
  EXPECT_FALSE(saveEulerToFile({0, nan, 0}, dir + "e.vmx"));
  EXPECT_FALSE(board.exists(dir + "q.vmx"));
  EXPECT_FALSE(board.exists(dir + "e.vmx"));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    const double next[6] = {1, 1, -9.7, 1, 1, 1};
    saveBiasToFile(next, dir + "bias_1.vmx", 6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(board.path(dir))) names.push_back(e.path().filename());
    return names;
  };
  EXPECT_EQ(entries().size(), 2u);  // the file and the torn temporary
  double loaded[6] = {};
  ASSERT_TRUE(loadBiasFromFile(loaded, dir + "bias_1.vmx", 6));
  EXPECT_DOUBLE_EQ(loaded[2], -9.7);
  EXPECT_DOUBLE_EQ(loaded[0], 0.0);
  EXPECT_EQ(entries(), std::vector<std::string>{"bias_1.vmx"});
}

TEST_F(ImuFiles, CalibrationBytes) {
  auto values = [](int n, int bad_at = -1, const char* bad = "256") {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? " " : "") + (i == bad_at ? std::string(bad) : std::to_string(i * 11));
    return text;
  };
  struct Case {
    std::string text;
    bool loaded;
  } cases[] = {
      {values(22), true},        {values(25), true},          {values(21), false},
      {values(22, 5), false},    {values(22, 21, "-1"), false}, {values(22, 3, "7.5"), false},
  };
  for (const auto& c : cases) {
    board.write(dir + "calib.vmx", c.text);
    std::vector<uint8_t> bytes(1, 42);
    EXPECT_EQ(loadCalibFromFile(bytes, dir + "calib.vmx", 22), c.loaded) << c.text;
    if (c.loaded) {
      ASSERT_EQ(bytes.size(), 22u);
      EXPECT_EQ(bytes[21], 231);
    } else {
      EXPECT_EQ(bytes, std::vector<uint8_t>(1, 42)) << c.text;
    }
  }
}

// A capture averages each reading over the passes that made it, never over a kept value, and
// fails when a reading came in fewer than half of its passes.
TEST(ImuBiasCapture, AveragesOnlyFreshReadings) {
  struct Case {
    const char* name;
    std::vector<std::array<bool, 3>> passes;  // which readings each pass made
    size_t short_group;                       // 3: none, the capture is complete
    std::array<double, 9> mean;
  } cases[] = {
      {"every reading every pass", {{true, true, true}, {true, true, true}, {true, true, true}, {true, true, true}}, 3,
       {1.5, 1.5, 1.5, 2.5, 2.5, 2.5, 3.5, 3.5, 3.5}},
      {"the gyroscope never read", {{true, true, false}, {true, true, false}, {true, true, false}, {true, true, false}},
       2, {1.5, 1.5, 1.5, 2.5, 2.5, 2.5, 0, 0, 0}},
      {"half the passes are enough", {{true, true, true}, {true, false, true}, {true, true, true}, {true, false, true}},
       3, {1.5, 1.5, 1.5, 2.0, 2.0, 2.0, 3.5, 3.5, 3.5}},
      {"fewer than half are not",
       {{true, true, true}, {true, true, true}, {false, true, true}, {false, true, true}, {false, true, true}}, 0,
       {0.5, 0.5, 0.5, 3, 3, 3, 4, 4, 4}},
      {"the acceleration once", {{true, true, true}, {false, true, true}, {false, true, true}, {false, true, true}}, 0,
       {0, 0, 0, 2.5, 2.5, 2.5, 3.5, 3.5, 3.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BiasCapture<9> capture(c.passes.size());
    bool done = false;
    for (size_t p = 0; p < c.passes.size(); ++p) {
      ASSERT_FALSE(done);
      // Pass p reads p for the acceleration, p + 1 for the linear acceleration, p + 2 for the
      // angular velocity; a reading not made is handed in as a kept value of 100.
      std::array<double, 9> values;
      for (size_t i = 0; i < 9; ++i) values[i] = c.passes[p][i / 3] ? static_cast<double>(p + i / 3) : 100.0;
      done = capture.add(values, c.passes[p]);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(capture.shortGroup(), c.short_group);
    EXPECT_EQ(capture.complete(), c.short_group == 3);
    const auto mean = capture.mean();
    for (size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(mean[i], c.mean[i]) << i;
    capture.clear();
    EXPECT_EQ(capture.fresh(0) + capture.fresh(1) + capture.fresh(2), 0u);
  }
}
