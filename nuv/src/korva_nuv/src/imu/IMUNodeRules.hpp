// The IMU program's arithmetic and file formats, free of ROS 2 and threads: loop pacing, the
// sensors' unit and axis conversions, the zero rules, dead reckoning, orientation offsets and
// the small permanent files.
#pragma once

#include <Eigen/Geometry>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korva_imu {

// ---- adaptive loop period ----

// How one loop adapts its sleep so that its measured pass rate meets its target.
struct PeriodRule {
  double target_hz;    // rate aimed at (the publishers and fusion aim one above their rate)
  double factor_min;   // per-window change of the period
  double factor_max;
  double period_min_ms;
  double period_max_ms;
};

// The reader loops' and fusion's rule, and the AHRS and fusion publishers' rules.
PeriodRule readerRule(int target_hz);
PeriodRule fusionRule(int target_hz);
PeriodRule ahrsPublisherRule(int target_hz);
PeriodRule fusionPublisherRule(int target_hz);

// Windows are timed on the steady clock: a wall clock set back would hold a window open (and
// a rate change with it) until it caught up again, one set forward would close it at once.
struct AdaptivePeriod {
  using Clock = std::chrono::steady_clock;
  AdaptivePeriod(double start_hz, Clock::time_point now) : period_ms(1000.0 / start_hz), window_start(now) {}
  double period_ms;
  int passes = 0;
  Clock::time_point window_start;
};

// Counts one pass at now. When a window of at least one second has closed, adapts the period
// and returns the measured rate (passes per second); otherwise returns a negative value.
double adaptPeriod(AdaptivePeriod& state, const PeriodRule& rule, double kP, AdaptivePeriod::Clock::time_point now);

// ---- sensor conversions ----

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
};

// BNO055 acceleration in counts of 100 per m/s² into the node's axes (z points the other way).
Vec3 bnoAcceleration(float x, float y, float z);

// BMI270 sample (m/s², degrees per second) into the node's axes for a mounting rotation in
// whole degrees: acceleration in m/s², angular velocity in rad/s.
void bmiToNodeAxes(const std::array<float, 6>& sample, int rotation_degrees, Vec3& acc, Vec3& gyro);

// Gyroscope zero rule: smooths the magnitude of the filtered angular velocity and keeps the
// reading only while the smoothed magnitude is above the threshold.
Vec3 gyroZeroRule(const Vec3& gyro, double threshold, double& smoothed_magnitude);

// Linear acceleration components whose single-precision magnitude is below the threshold are 0.
Vec3 linearZeroRule(const Vec3& linear, double threshold);

// Pulls the shared blend towards one sensor's reading with weight gain.
void blend(Vec3& shared, const Vec3& reading, double gain);

// Dead reckoning of the BNO055 thread: velocity and position from the linear acceleration.
struct DeadReckoning {
  Vec3 velocity;
  Vec3 position;
  Vec3 previous_gyro;
  Vec3 angular_acceleration;
};
// One step over dt seconds with the linear acceleration after its zero rule.
void deadReckon(DeadReckoning& state, const Vec3& linear, const Vec3& gyro, double dt);
// The first reading after a gap (start, an outage, a bias capture) starts the step clock again:
// velocity and position stay as they were, since nothing was seen to move them meanwhile.
void restartDeadReckoning(DeadReckoning& state, const Vec3& gyro);

// The orientation relative to a zero offset; an all-zero offset means none.
Eigen::Quaterniond applyOffset(const Eigen::Quaterniond& offset, const Eigen::Quaterniond& q);
bool isZero(const Eigen::Quaterniond& q);

// True when no value is NaN or infinite: such an offset or bias would keep the filters NaN
// until a restart, so neither a file nor a capture may bring one in.
bool allFinite(const double* values, size_t count);

// ---- bias capture ----

// A bias capture spans a fixed number of passes of its reader. The values come in groups of
// three, one group per reading (acceleration, angular velocity, ...); each group is averaged over
// the passes that read it anew, never over a value kept from before. A reading made in fewer
// than half of the passes fails the capture: its average would be of next to nothing.
template <size_t N>
class BiasCapture {
 public:
  static constexpr size_t kGroups = N / 3;
  explicit BiasCapture(size_t passes) : passes_(passes) {}

  // One pass: every reading's values and whether it was read anew. True once the capture has
  // seen all its passes; complete(), mean() and fresh() then tell its outcome until clear().
  bool add(const std::array<double, N>& values, const std::array<bool, kGroups>& read) {
    for (size_t g = 0; g < kGroups; ++g) {
      if (!read[g]) continue;
      ++fresh_[g];
      for (size_t i = 3 * g; i < 3 * g + 3; ++i) sum_[i] += values[i];
    }
    return ++seen_ >= passes_;
  }
  size_t passes() const { return passes_; }
  size_t fresh(size_t group) const { return fresh_[group]; }
  // The first reading made in too few passes, or kGroups when there is none.
  size_t shortGroup() const {
    for (size_t g = 0; g < kGroups; ++g)
      if (2 * fresh_[g] < passes_ || fresh_[g] == 0) return g;
    return kGroups;
  }
  bool complete() const { return shortGroup() == kGroups; }
  std::array<double, N> mean() const {
    std::array<double, N> m{};
    for (size_t i = 0; i < N; ++i) m[i] = fresh_[i / 3] ? sum_[i] / static_cast<double>(fresh_[i / 3]) : 0.0;
    return m;
  }
  void clear() {
    seen_ = 0;
    fresh_.fill(0);
    sum_.fill(0.0);
  }

 private:
  size_t passes_;
  size_t seen_ = 0;
  std::array<size_t, kGroups> fresh_{};
  std::array<double, N> sum_{};
};

// ---- what a message carries ----

// The BNO055 readings the reader's records are built from; a dead-reckoning step counts as a
// reading of its own (it is made only from a linear acceleration and an angular velocity read in
// one pass).
enum BnoReading : unsigned { kAccel, kLinear, kGyro, kQuaternion, kMag, kStep, kBnoReadings };
constexpr unsigned carries(BnoReading r) { return 1u << r; }

// Each reading that reached the records, numbered by its kind (0: none yet), and when it was read.
struct ReadingMarks {
  std::array<std::uint64_t, kBnoReadings> number{};
  std::array<std::int64_t, kBnoReadings> at_ns{};
  void mark(BnoReading r, std::int64_t at) {
    ++number[r];
    at_ns[r] = at;
  }
};

// A message goes out only when every reading it carries is newer than in the topic's previous
// message (published: the marks it was sent with).
bool allNewer(const ReadingMarks& now, const ReadingMarks& published, unsigned carried);
// The time of the oldest reading a message carries: its stamp.
std::int64_t oldestAt(const ReadingMarks& marks, unsigned carried);

// ---- permanent files ----
// Plain text, values separated by one blank, no line end, doubles with six significant digits.
// Writes replace the file atomically (a crash leaves the old or the new file, and a crashed
// write's temporary is removed by the next load); values that are not all finite are not
// written. A load refuses a file whole when it holds too few, malformed or non-finite values
// (the target keeps its value and problem, when given, says why); values after the expected
// count are ignored.

bool saveQuaternionToFile(const Eigen::Quaterniond& q, const std::string& path);
bool loadQuaternionFromFile(Eigen::Quaterniond& q, const std::string& path, std::string* problem = nullptr);
bool saveEulerToFile(const std::array<double, 3>& v, const std::string& path);
bool loadEulerFromFile(std::array<double, 3>& v, const std::string& path, std::string* problem = nullptr);
// count is 6 or 9; any other count writes an empty file (and loads nothing).
bool saveBiasToFile(const double* values, const std::string& path, int count);
bool loadBiasFromFile(double* values, const std::string& path, int count, std::string* problem = nullptr);
bool saveCalibToFile(const std::vector<uint8_t>& bytes, const std::string& path);
// count integers 0..255; bytes is left untouched unless all of them were read.
bool loadCalibFromFile(std::vector<uint8_t>& bytes, const std::string& path, int count,
                       std::string* problem = nullptr);

// Whole text of a file (through the board root), empty when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace korva_imu
