// The IMU node's real-time loops: three sensor readers, the fusion filter and two publishers.
// Each prepares its values in locals and holds a data guard only for the copy in or out.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "IMUNode.hpp"
#include "korva_failure_log.hpp"

using korva_imu::AdaptivePeriod;
using korva_imu::Vec3;
using KorvaCommon::RepeatedFailureLog;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sleeps up to ms while the threads run; false once they are told to stop.
bool idle(double ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(ms);
  while (!IMUNode::local_thread_exited) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left), std::chrono::milliseconds(100)));
  }
  return false;
}

// One adaptive-period step and its sleep; the measured rate goes to counter when given.
void pace(AdaptivePeriod& period, const korva_imu::PeriodRule& rule, std::atomic<int>* counter) {
  const double measured = korva_imu::adaptPeriod(period, rule, IMUNode::kP, SteadyClock::now());
  if (measured >= 0.0 && counter) *counter = static_cast<int>(measured);
  idle(period.period_ms);
}

Vec3 toVec(const KorvaIO::FloatVec3Response& r) { return {r.x, r.y, r.z}; }

template <class Filter>
Vec3 outputs(const Filter& f) {
  return {f.x, f.y, f.z};
}

// EMA then Butterworth.
Vec3 smooth(EMAFilter3D& ema, BFilter3D& bf, const Vec3& in) {
  ema.updateData(in.x, in.y, in.z);
  bf.updateData(ema.x, ema.y, ema.z);
  return outputs(bf);
}

void setVector(geometry_msgs::msg::Vector3& out, const Vec3& v) {
  out.x = v.x;
  out.y = v.y;
  out.z = v.z;
}

// A finished capture becomes the sensor's bias, in memory and in its file. One that a reading
// was missing from (its sensor failed meanwhile), or that is not finite (a sensor that read NaN),
// is refused: the bias and its file stay as they were.
template <size_t N>
void finishBias(IMUNode* node, int sensor, const korva_imu::BiasCapture<N>& capture,
                const std::array<const char*, N / 3>& readings, std::mutex& data_mutex, double* bias,
                const std::string& path) {
  const std::string name = "Bias " + std::to_string(sensor);
  auto refuse = [&](const std::string& why) {
    std::cout << name << " didn't save" << std::endl;
    if (node && node->log_manager) node->log_manager->ROSERROR(name + " not captured: " + why);
  };
  const size_t missing = capture.shortGroup();
  if (missing < readings.size()) {
    refuse(std::string("its ") + readings[missing] + " was read in " + std::to_string(capture.fresh(missing)) +
           " of the capture's " + std::to_string(capture.passes()) + " passes; the bias stays as it was");
    return;
  }
  const std::array<double, N> mean = capture.mean();
  if (!korva_imu::allFinite(mean.data(), N)) {
    refuse("not finite");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex);
    std::copy(mean.begin(), mean.end(), bias);
  }
  const bool saved = korva_imu::saveBiasToFile(mean.data(), path, static_cast<int>(N));
  std::cout << name << (saved ? " saved" : " didn't save") << std::endl;
  if (!saved && node && node->log_manager) node->log_manager->ROSERROR("Could not save " + path);
}

// What tells the two BMI270 loops apart.
struct BmiLoop {
  std::unique_ptr<KorvaIO::IMU::BMI270>& device;
  std::mutex& io_mutex;
  std::mutex& data_mutex;
  int rate_hz;
  int rotation;
  std::shared_ptr<EMAFilter3D>& acc_ema;
  std::shared_ptr<BFilter3D>& acc_bf;
  std::shared_ptr<EMAFilter3D>& gyro_ema;
  std::shared_ptr<BFilter3D>& gyro_bf;
  sensor_msgs::msg::Imu& record;
  std::atomic<bool>& bias_trigger;
  double* bias;
  const std::string& bias_path;
  int sensor;
  const char* read_failed;
  double gain;
  std::atomic<int>& counter;
};

void runBmi(IMUNode* node, const BmiLoop& b) {
  AdaptivePeriod period(b.rate_hz, SteadyClock::now());
  int temperature_passes = 0;
  double smoothed_gyro = 0.0;
  korva_imu::BiasCapture<6> capture(3000);
  KorvaIO::ArrayResponse<float, 6> sample;
  KorvaIO::ValueResponse<float> temperature;
  const std::string sensor = "Sensor" + std::to_string(b.sensor);
  RepeatedFailureLog read_log = RepeatedFailureLog::settling(sensor + " read");
  RepeatedFailureLog temperature_log = RepeatedFailureLog::settling(sensor + " temperature read");
  if (!idle(1000)) return;
  auto previous = SteadyClock::now();
  bool read_before = false;  // the previous pass blended a reading
  // One pass of a capture; the capture ends, saved or refused, after its passes.
  auto capturePass = [&](const std::array<double, 6>& values, bool read) {
    if (!capture.add(values, {read, read})) return;
    finishBias(node, b.sensor, capture, {"acceleration", "angular velocity"}, b.data_mutex, b.bias, b.bias_path);
    capture.clear();
    b.bias_trigger = false;
  };

  while (!IMUNode::local_thread_exited) {
    if (!IMUNode::init_ready) {
      idle(500);
      continue;
    }
    const auto now = SteadyClock::now();
    const double dt = std::chrono::duration<double>(now - previous).count();
    previous = now;

    if (++temperature_passes > (dt > 0.0 ? (1.0 / dt) / 10.0 : 0.0)) {
      temperature_passes = 0;
      bool ok;
      {
        std::lock_guard<std::mutex> lock(b.io_mutex);
        ok = b.device->ReadTemperature(temperature);
      }
      if (ok) {
        temperature_log.succeeded();
        const auto stamp = IMUNode::local_ros_clock.now();
        std::lock_guard<std::mutex> lock(IMUNode::data_mutex_sensor_2);
        IMUNode::msg_temperature.temperature = 0.5 * temperature.value + 0.5 * IMUNode::msg_temperature.temperature;
        IMUNode::msg_temperature.header.stamp = stamp;
      } else {
        temperature_log.failed("Sensor" + std::to_string(b.sensor) + " ReadTemp FAILED. " + temperature.message);
      }
    }
    // On a slow bus a read takes long: once stopping, the pass makes no further one.
    if (IMUNode::local_thread_exited) break;

    bool ok;
    {
      std::lock_guard<std::mutex> lock(b.io_mutex);
      ok = b.device->ReadAccelGyro(sample);
    }
    const auto stamp = IMUNode::local_ros_clock.now();
    if (!ok) {
      read_log.failed(b.read_failed + sample.message);
      read_before = false;
      if (b.bias_trigger) capturePass({}, false);
      pace(period, korva_imu::readerRule(b.rate_hz), &b.counter);
      continue;
    }
    read_log.succeeded();
    Vec3 acc, gyro;
    korva_imu::bmiToNodeAxes(sample.value, b.rotation, acc, gyro);

    if (b.bias_trigger) {
      read_before = false;
      capturePass({acc.x, acc.y, acc.z, gyro.x, gyro.y, gyro.z}, true);
    } else {
      double bias[6];
      {
        std::lock_guard<std::mutex> lock(b.data_mutex);
        std::copy(b.bias, b.bias + 6, bias);
      }
      acc = {acc.x - bias[0], acc.y - bias[1], acc.z - bias[2] - 9.80665};
      gyro = {gyro.x - bias[3], gyro.y - bias[4], gyro.z - bias[5]};
      acc = smooth(*b.acc_ema, *b.acc_bf, acc);
      gyro = korva_imu::gyroZeroRule(smooth(*b.gyro_ema, *b.gyro_bf, gyro),
                                     IMUNode::gyro_zero_cutoff_threshold, smoothed_gyro);
      {
        std::lock_guard<std::mutex> lock(b.data_mutex);
        b.record.header.stamp = stamp;
        b.record.header.frame_id = IMUNode::local_frame_id;
        setVector(b.record.linear_acceleration, acc);
        setVector(b.record.angular_velocity, gyro);
      }
      std::lock_guard<std::mutex> lock(IMUNode::data_mutex_sensor_fusion);
      korva_imu::blend(IMUNode::fused_acc, acc, b.gain);
      korva_imu::blend(IMUNode::fused_gyro, gyro, b.gain);
      ++IMUNode::fused_readings;
      if (read_before) ++IMUNode::fused_continued;
      read_before = true;
    }
    pace(period, korva_imu::readerRule(b.rate_hz), &b.counter);
  }
}

// Reads one BNO055 quantity under the device guard; a failure keeps the last value and the
// time it was read at (in ns of the node's clock). Once the threads are told to stop no read is
// made: the pass ends without it.
template <class Response, class Read>
bool readBno(Read read, Response& keep, std::int64_t& read_at, const char* what, RepeatedFailureLog& log) {
  if (IMUNode::local_thread_exited) return false;
  Response r;
  bool ok;
  std::int64_t at;
  {
    std::lock_guard<std::mutex> lock(IMUNode::data_mutex_io_2);
    ok = (IMUNode::Imu_BNO055.get()->*read)(r);
    at = IMUNode::local_ros_clock.now().nanoseconds();
  }
  if (ok) {
    keep = r;
    read_at = at;
    log.succeeded();
  } else {
    log.failed(std::string("Sensor2 ") + what + " FAILED. " + r.message);
  }
  return ok;
}

// One log per BNO055 quantity, so that each spell is told on its own.
struct BnoLogs {
  RepeatedFailureLog temperature = RepeatedFailureLog::settling("Sensor2 ReadTemp");
  RepeatedFailureLog acc = RepeatedFailureLog::settling("Sensor2 ReadAccel");
  RepeatedFailureLog lin = RepeatedFailureLog::settling("Sensor2 ReadLinAccel");
  RepeatedFailureLog gyro = RepeatedFailureLog::settling("Sensor2 ReadGyro");
  RepeatedFailureLog quaternion = RepeatedFailureLog::settling("Sensor2 ReadQuaternion");
  RepeatedFailureLog euler = RepeatedFailureLog::settling("Sensor2 ReadEuler");
  RepeatedFailureLog mag = RepeatedFailureLog::settling("Sensor2 ReadMag");
};

// What each BNO055 message carries; a message goes out only once all of it is new.
using korva_imu::carries;
constexpr unsigned kImuCarries = carries(korva_imu::kAccel) | carries(korva_imu::kGyro) | carries(korva_imu::kQuaternion);
constexpr unsigned kAccelCarries = carries(korva_imu::kLinear) | carries(korva_imu::kStep);
constexpr unsigned kTwistCarries = carries(korva_imu::kStep) | carries(korva_imu::kGyro);
constexpr unsigned kPoseCarries = carries(korva_imu::kStep) | carries(korva_imu::kQuaternion);
constexpr unsigned kOdomCarries = kPoseCarries | kTwistCarries;
constexpr unsigned kTransformCarries = carries(korva_imu::kQuaternion);
constexpr unsigned kMagCarries = carries(korva_imu::kMag);

builtin_interfaces::msg::Time stampOf(const korva_imu::ReadingMarks& marks, unsigned carried) {
  return rclcpp::Time(korva_imu::oldestAt(marks, carried), RCL_SYSTEM_TIME);
}

// The BNO055 topics that wait for a reading, by the name the program gives them.
std::string heldTopics(korva_imu::BnoReading reading) {
  const struct {
    const char* topic;
    unsigned carried;
  } topics[] = {{"ahrs", kImuCarries},      {"magneticfield", kMagCarries}, {"acceleration", kAccelCarries},
                {"velocity", kTwistCarries}, {"pose", kPoseCarries},         {"odom", kOdomCarries},
                {"tf", kTransformCarries}};
  // A dead-reckoning step is made of a linear acceleration and an angular velocity.
  unsigned needed = carries(reading);
  if (reading == korva_imu::kLinear || reading == korva_imu::kGyro) needed |= carries(korva_imu::kStep);
  std::string out;
  for (const auto& t : topics)
    if (t.carried & needed) out += (out.empty() ? "" : ", ") + std::string(t.topic);
  return out;
}

// A failing reading holds back the topics that carry it. Its spell is counted on standard error;
// the log file, which is what a board keeps, is told once when a spell holds them back and once
// when they flow again.
class HeldBack {
 public:
  HeldBack(IMUNode* node, const std::string& reading, korva_imu::BnoReading kind)
      : node_(node), reading_(reading), topics_(heldTopics(kind)) {}
  // After each attempt at the reading, with its failure log.
  void update(const RepeatedFailureLog& log) {
    const bool failing = log.failing();
    if (failing == held_) return;
    held_ = failing;
    if (!node_ || !node_->log_manager) return;
    if (failing) {
      node_->log_manager->ROSWARN(reading_ + " fails: " + topics_ + " held back until it is read again");
    } else {
      node_->log_manager->ROSINFO(reading_ + " is read again: " + topics_ + " flow again");
    }
  }

 private:
  IMUNode* node_;
  std::string reading_;
  std::string topics_;
  bool held_ = false;
};

}  // namespace

void* IMUNode::threadBNO(void* arg) {
  auto* node = static_cast<IMUNode*>(arg);
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
    auto& imu = RosMessage_sensor_2;
    imu.orientation_covariance.fill(0.0);
    imu.angular_velocity_covariance.fill(0.0);
    imu.linear_acceleration_covariance.fill(0.0);
    const double gyro_sd = 0.0002443460952792061;
    for (int i : {0, 4, 8}) {
      imu.orientation_covariance[i] = 0.01;
      imu.angular_velocity_covariance[i] = 100 * gyro_sd * gyro_sd;
      imu.linear_acceleration_covariance[i] = 100 * 0.00038259 * 0.00038259;
    }
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_2_mag);
    RosMessage_sensor_2_mag.magnetic_field_covariance.fill(0.0);
    for (int i : {0, 4, 8}) RosMessage_sensor_2_mag.magnetic_field_covariance[i] = 100 * 3e-7 * 3e-7;
  }

  AdaptivePeriod period(rate_io_sensor_2_hz, SteadyClock::now());
  int temperature_passes = 0;
  double smoothed_gyro = 0.0;
  korva_imu::BiasCapture<9> capture(600);
  KorvaIO::FloatVec3Response acc_raw, lin_raw, gyro_raw, euler_raw, mag_raw;
  KorvaIO::FloatVec4Response quat_raw;
  // When each kept reading was taken (ns of the node's clock).
  std::int64_t acc_at = 0, lin_at = 0, gyro_at = 0, quat_at = 0, euler_at = 0;
  // The readings that reached the records: a reading that failed keeps its record's value and
  // mark, so the messages carrying it wait for a new one.
  korva_imu::ReadingMarks marks;
  Vec3 acc, lin, gyro;  // the filtered readings in the records
  geometry_msgs::msg::Quaternion orientation;
  orientation.w = 1.0;
  // The linear acceleration read that the last dead-reckoning step ended at. None after a gap
  // (stepping false), so that the next reading starts the step clock instead of integrating the gap.
  std::chrono::steady_clock::time_point previous_step{};
  bool stepping = false;
  bool read_before = false;  // the previous pass blended a reading
  const std::string child_frame = local_name_space + "_sensor_link";
  BnoLogs logs;
  HeldBack acc_held(node, "Sensor2 ReadAccel", korva_imu::kAccel), lin_held(node, "Sensor2 ReadLinAccel", korva_imu::kLinear),
      gyro_held(node, "Sensor2 ReadGyro", korva_imu::kGyro),
      quat_held(node, "Sensor2 ReadQuaternion", korva_imu::kQuaternion), mag_held(node, "Sensor2 ReadMag", korva_imu::kMag);
  if (!idle(1000)) return nullptr;

  while (!local_thread_exited) {
    if (!init_ready) {
      idle(500);
      continue;
    }
    if (++temperature_passes > rate_io_sensor_2_hz / 20) {
      temperature_passes = 0;
      KorvaIO::ValueResponse<float> t;
      bool ok;
      {
        std::lock_guard<std::mutex> lock(data_mutex_io_2);
        ok = Imu_BNO055->ReadTemperature(t);
      }
      if (ok) {
        logs.temperature.succeeded();
        const auto stamp = local_ros_clock.now();
        std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
        msg_temperature.temperature = 0.5 * t.value + 0.5 * msg_temperature.temperature;
        msg_temperature.header.stamp = stamp;
      } else {
        logs.temperature.failed("Sensor2 ReadTemp FAILED. " + t.message);
      }
      if (local_thread_exited) break;
      GetBNOCalibrationStatusString();
    }
    using B = KorvaIO::IMU::BNO055;
    const bool acc_fresh = readBno(static_cast<bool (B::*)(KorvaIO::FloatVec3Response&)>(&B::ReadAccel), acc_raw,
                                   acc_at, "ReadAccel", logs.acc);
    const bool lin_fresh = readBno(&B::ReadLinAccel, lin_raw, lin_at, "ReadLinAccel", logs.lin);
    const auto lin_steady = std::chrono::steady_clock::now();
    const bool gyro_fresh = readBno(static_cast<bool (B::*)(KorvaIO::FloatVec3Response&)>(&B::ReadGyro), gyro_raw,
                                    gyro_at, "ReadGyro", logs.gyro);
    const bool quat_fresh = readBno(&B::ReadQuaternion, quat_raw, quat_at, "ReadQuaternion", logs.quaternion);
    const bool euler_fresh = readBno(&B::ReadEuler, euler_raw, euler_at, "ReadEuler", logs.euler);
    if (local_thread_exited) break;  // the pass's reads were cut short
    acc_held.update(logs.acc);
    lin_held.update(logs.lin);
    gyro_held.update(logs.gyro);
    quat_held.update(logs.quaternion);
    {
      using korva_imu::carries;
      const unsigned read = (acc_fresh ? carries(korva_imu::kAccel) : 0u) | (lin_fresh ? carries(korva_imu::kLinear) : 0u) |
                            (gyro_fresh ? carries(korva_imu::kGyro) : 0u) |
                            (quat_fresh ? carries(korva_imu::kQuaternion) : 0u) | (euler_fresh ? kEulerRead : 0u);
      bno_read_now = (bno_read_now & carries(korva_imu::kMag)) | read;
    }
    const bool fresh = acc_fresh || lin_fresh || gyro_fresh || quat_fresh;
    // Dead reckoning integrates only what it saw: a pass without both of its readings is a gap.
    if (!lin_fresh || !gyro_fresh) stepping = false;
    {
      std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
      F4Response_sensor_2 = quat_raw;
      F3Response_euler = euler_raw;
      bno_orientation_read = quat_fresh && euler_fresh;
    }

    if (zero_bias_trigger_2) {
      stepping = false;
      read_before = false;
      const Vec3 a = korva_imu::bnoAcceleration(acc_raw.x, acc_raw.y, acc_raw.z);
      const Vec3 l = korva_imu::bnoAcceleration(lin_raw.x, lin_raw.y, lin_raw.z);
      // Only what this pass read: a reading that failed keeps its last value, which is no sample.
      if (capture.add({a.x, a.y, a.z, l.x, l.y, l.z, gyro_raw.x, gyro_raw.y, gyro_raw.z},
                      {acc_fresh, lin_fresh, gyro_fresh})) {
        finishBias(node, 2, capture, {"acceleration", "linear acceleration", "angular velocity"},
                   data_mutex_sensor_2, bias_offset_2, bias_offset_file_path_2);
        capture.clear();
        zero_bias_trigger_2 = false;
      }
    } else if (fresh) {
      // Only what was read this pass enters the filters and the records; the rest keeps its
      // value and its mark, and the messages that carry it are held back until it is read again.
      double bias[9];
      Eigen::Quaterniond offset;
      {
        std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
        std::copy(bias_offset_2, bias_offset_2 + 9, bias);
        offset = quaternion_offset_2;
      }
      if (acc_fresh) {
        const Vec3 a = korva_imu::bnoAcceleration(acc_raw.x, acc_raw.y, acc_raw.z);
        acc = smooth(*ahrs_acc_EMA_filter, *ahrs_acc_BF_filter,
                     {a.x - bias[0], a.y - bias[1], a.z - bias[2] - 9.80665});
        marks.mark(korva_imu::kAccel, acc_at);
      }
      if (lin_fresh) {
        const Vec3 l = korva_imu::bnoAcceleration(lin_raw.x, lin_raw.y, lin_raw.z);
        lin = korva_imu::linearZeroRule(smooth(*ahrs_acc_linear_EMA_filter, *ahrs_acc_linear_BF_filter,
                                               {l.x - bias[3], l.y - bias[4], l.z - bias[5]}),
                                        linear_acc_zero_cutoff_threshold);
        marks.mark(korva_imu::kLinear, lin_at);
      }
      if (gyro_fresh) {
        const Vec3 g = toVec(gyro_raw);
        gyro = korva_imu::gyroZeroRule(smooth(*ahrs_gyro_EMA_filter, *ahrs_gyro_BF_filter,
                                              {g.x - bias[6], g.y - bias[7], g.z - bias[8]}),
                                       gyro_zero_cutoff_threshold, smoothed_gyro);
        marks.mark(korva_imu::kGyro, gyro_at);
      }
      if (quat_fresh) {
        const Eigen::Quaterniond q(quat_raw.w, quat_raw.x, quat_raw.y, quat_raw.z);
        orientation = eigenQuaternionToROS(korva_imu::applyOffset(offset, q));
        marks.mark(korva_imu::kQuaternion, quat_at);
      }
      const bool step = stepping;
      const double dt = step ? std::chrono::duration<double>(lin_steady - previous_step).count() : 0.0;
      {
        std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
        // The pose zeroing writes the position under this guard too, so it is never lost.
        dead_reckoning.position = {RosMessage_sensor_2_pose.pose.position.x, RosMessage_sensor_2_pose.pose.position.y,
                                   RosMessage_sensor_2_pose.pose.position.z};
        // Without both readings there is nothing new to integrate: velocity, position and
        // angular acceleration stay, and so does their mark.
        if (lin_fresh && gyro_fresh) {
          if (step) {
            korva_imu::deadReckon(dead_reckoning, lin, gyro, dt);
          } else {
            korva_imu::restartDeadReckoning(dead_reckoning, gyro);
          }
          marks.mark(korva_imu::kStep, std::min(lin_at, gyro_at));
        }
        bno_marks = marks;
        for (auto* header : {&RosMessage_sensor_2.header, &RosMessage_sensor_2_linacc.header,
                             &RosMessage_sensor_2_twist.header, &RosMessage_sensor_2_pose.header,
                             &RosMessage_sensor_2_odom.header, &transform_stamped.header})
          header->frame_id = local_frame_id;
        RosMessage_sensor_2.header.stamp = stampOf(marks, kImuCarries);
        RosMessage_sensor_2_linacc.header.stamp = stampOf(marks, kAccelCarries);
        RosMessage_sensor_2_twist.header.stamp = stampOf(marks, kTwistCarries);
        RosMessage_sensor_2_pose.header.stamp = stampOf(marks, kPoseCarries);
        RosMessage_sensor_2_odom.header.stamp = stampOf(marks, kOdomCarries);
        transform_stamped.header.stamp = stampOf(marks, kTransformCarries);

        setVector(RosMessage_sensor_2.linear_acceleration, acc);
        setVector(RosMessage_sensor_2.angular_velocity, gyro);
        setVector(RosMessage_sensor_2_twist.twist.angular, gyro);
        setVector(RosMessage_sensor_2_linacc.accel.linear, lin);
        setVector(RosMessage_sensor_2_linacc.accel.angular, dead_reckoning.angular_acceleration);
        setVector(RosMessage_sensor_2_twist.twist.linear, dead_reckoning.velocity);
        RosMessage_sensor_2_pose.pose.position.x = dead_reckoning.position.x;
        RosMessage_sensor_2_pose.pose.position.y = dead_reckoning.position.y;
        RosMessage_sensor_2_pose.pose.position.z = dead_reckoning.position.z;
        RosMessage_sensor_2.orientation = orientation;
        RosMessage_sensor_2_pose.pose.orientation = orientation;

        transform_stamped.child_frame_id = child_frame;
        transform_stamped.transform.translation.x = 0.0;
        transform_stamped.transform.translation.y = 0.0;
        transform_stamped.transform.translation.z = 0.0;
        transform_stamped.transform.rotation = orientation;
        RosMessage_sensor_2_odom.child_frame_id = child_frame;
        RosMessage_sensor_2_odom.pose.pose = RosMessage_sensor_2_pose.pose;
        RosMessage_sensor_2_odom.twist.twist = RosMessage_sensor_2_twist.twist;
      }
      if (lin_fresh && gyro_fresh && (!step || dt > 0.0)) {
        previous_step = lin_steady;
        stepping = true;
      }
      std::lock_guard<std::mutex> lock(data_mutex_sensor_fusion);
      korva_imu::blend(fused_acc, acc, redundant_gain_sensor_2);
      korva_imu::blend(fused_gyro, gyro, redundant_gain_sensor_2);
      ++fused_readings;
      if (read_before) ++fused_continued;
      read_before = true;
    } else {
      read_before = false;
    }

    if (local_thread_exited) break;
    KorvaIO::FloatVec3Response mag;
    bool mag_ok;
    std::int64_t mag_at;
    {
      std::lock_guard<std::mutex> lock(data_mutex_io_2);
      mag_ok = Imu_BNO055->ReadMag(mag);
      mag_at = local_ros_clock.now().nanoseconds();
    }
    if (mag_ok) {
      mag_raw = mag;
      const Vec3 m = smooth(*ahrs_mag_EMA_filter, *ahrs_mag_BF_filter, toVec(mag));
      std::lock_guard<std::mutex> lock(data_mutex_sensor_2_mag);
      bno_mag_marks.mark(korva_imu::kMag, mag_at);
      RosMessage_sensor_2_mag.header.stamp = stampOf(bno_mag_marks, kMagCarries);
      RosMessage_sensor_2_mag.header.frame_id = local_frame_id;
      setVector(RosMessage_sensor_2_mag.magnetic_field, m);
      logs.mag.succeeded();
    } else {
      logs.mag.failed("Sensor2 ReadMag FAILED. " + mag.message);
    }
    mag_held.update(logs.mag);
    if (mag_ok) {
      bno_read_now |= korva_imu::carries(korva_imu::kMag);
    } else {
      bno_read_now &= ~korva_imu::carries(korva_imu::kMag);
    }

    if (reset_madgwick_trigger) resetMadgwick();
    pace(period, korva_imu::readerRule(rate_io_sensor_2_hz), &io_performance_ahrs_counter);
  }
  return nullptr;
}

void* IMUNode::threadBMI1(void* arg) {
  runBmi(static_cast<IMUNode*>(arg),
         BmiLoop{Imu_BMI270_1, data_mutex_io_1, data_mutex_sensor_1, rate_io_sensor_1_hz, left_sensor_rotation,
                 imu1_acc_EMA_filter, imu1_acc_BF_filter, imu1_gyro_EMA_filter, imu1_gyro_BF_filter,
                 RosMessage_sensor_1, zero_bias_trigger_1, bias_offset_1, bias_offset_file_path_1, 1,
                 "Sensor1 Read failed. ", redundant_gain_sensor_1, io_performance_imu1_counter});
  return nullptr;
}

void* IMUNode::threadBMI2(void* arg) {
  runBmi(static_cast<IMUNode*>(arg),
         BmiLoop{Imu_BMI270_2, data_mutex_io_3, data_mutex_sensor_3, rate_io_sensor_3_hz, right_sensor_rotation,
                 imu2_acc_EMA_filter, imu2_acc_BF_filter, imu2_gyro_EMA_filter, imu2_gyro_BF_filter,
                 RosMessage_sensor_3, zero_bias_trigger_3, bias_offset_3, bias_offset_file_path_3, 3,
                 "Sensor3 Read failed.", redundant_gain_sensor_3, io_performance_imu2_counter});
  return nullptr;
}

void* IMUNode::threadFusion(void* arg) {
  auto* node = static_cast<IMUNode*>(arg);
  if (!idle(1000)) return nullptr;
  AdaptivePeriod period(rate_io_fusion_hz, SteadyClock::now());
  io_performance_fusion_counter = rate_io_fusion_hz;
  {
    std::lock_guard<std::mutex> lock(data_mutex_io_fusion);
    _madgwick_filter_fusion = mgos_imu_madgwick_create();
    if (_madgwick_filter_fusion == nullptr) {
      // Checked in every build: without the filter the program has nothing to fuse with.
      node->log_manager->ROSERROR("No memory for the fusion filter");
      std::cout.flush();
      std::cerr.flush();
      _exit(EXIT_FAILURE);
    }
    mgos_imu_madgwick_set_params(_madgwick_filter_fusion, static_cast<float>(rate_io_fusion_hz),
                                 static_cast<float>(sensor_madgwick_gain.load()));
  }
  sensor_msgs::msg::Imu record;
  record.header.frame_id = local_frame_id;

  std::uint64_t stepped = 0, continued = 0;  // fused_readings and fused_continued at the last pass
  auto last_step = std::chrono::steady_clock::time_point{};
  while (!local_thread_exited) {
    Vec3 acc, gyro;
    std::uint64_t readings, readings_continued;
    {
      std::lock_guard<std::mutex> lock(data_mutex_sensor_fusion);
      acc = fused_acc;
      gyro = fused_gyro;
      readings = fused_readings;
      readings_continued = fused_continued;
    }
    // Without a new reading the filter would integrate the last rate again: the record keeps its
    // orientation and its stamp until a sensor answers.
    if (readings == stepped) {
      pace(period, korva_imu::fusionRule(rate_io_fusion_hz), &io_performance_fusion_counter);
      continue;
    }
    stepped = readings;
    const auto step_at = std::chrono::steady_clock::now();
    // The filter steps over the time since its last step. When every new reading is the first of
    // its reader after a gap (the start, an outage), nobody saw that time: the step clock starts
    // again and nothing is integrated.
    const bool seen = readings_continued != continued;
    continued = readings_continued;
    if (!seen) {
      last_step = step_at;
      pace(period, korva_imu::fusionRule(rate_io_fusion_hz), &io_performance_fusion_counter);
      continue;
    }
    record.header.stamp = local_ros_clock.now();
    setVector(record.linear_acceleration, acc);
    setVector(record.angular_velocity, gyro);

    const double since = std::chrono::duration<double>(step_at - last_step).count();
    last_step = step_at;
    const float rate = static_cast<float>(
        since > 0.0 && since < 1.0 ? std::min(1.0 / since, 10.0 * rate_io_fusion_hz) : rate_io_fusion_hz);
    float w = 1, x = 0, y = 0, z = 0;
    {
      std::lock_guard<std::mutex> lock(data_mutex_io_fusion);
      mgos_imu_madgwick_set_params(_madgwick_filter_fusion, rate, static_cast<float>(sensor_madgwick_gain.load()));
      mgos_imu_madgwick_update(_madgwick_filter_fusion, static_cast<float>(gyro.x), static_cast<float>(gyro.y),
                               static_cast<float>(gyro.z), static_cast<float>(acc.x), static_cast<float>(acc.y),
                               static_cast<float>(-acc.z), 0.0f, 0.0f, 0.0f);
      mgos_imu_madgwick_get_quaternion(_madgwick_filter_fusion, &w, &x, &y, &z);
    }
    {
      std::lock_guard<std::mutex> lock(data_mutex_sensor_fusion);
      F4Response_sensor_fusion.x = x;
      F4Response_sensor_fusion.y = y;
      F4Response_sensor_fusion.z = z;
      F4Response_sensor_fusion.w = w;
      record.orientation =
          eigenQuaternionToROS(korva_imu::applyOffset(quaternion_offset_fusion, Eigen::Quaterniond(w, x, y, z)));
      RosMessage_sensor_fusion = record;
    }
    pace(period, korva_imu::fusionRule(rate_io_fusion_hz), &io_performance_fusion_counter);
  }
  return nullptr;
}

void* IMUNode::threadPublishFusion(void*) {
  if (!idle(1000)) return nullptr;
  AdaptivePeriod period(fusion_publish_rate, SteadyClock::now());
  sensor_msgs::msg::Imu record;
  while (!local_thread_exited) {
    auto publisher = std::atomic_load(&publisher_ros2_fusion);
    if (enable_fusion_publisher && data_ready && publisher) {
      {
        std::lock_guard<std::mutex> lock(data_mutex_sensor_fusion);
        record = RosMessage_sensor_fusion;
      }
      publisher->publish(record);
    }
    publisher.reset();
    pace(period, korva_imu::fusionPublisherRule(fusion_publish_rate), nullptr);
  }
  return nullptr;
}

namespace {

// Copies record under guard when every reading it carries is newer than in the copy sent last
// (whose marks are in sent); false when there is nothing new to send.
template <class T>
bool takeNew(std::mutex& guard, const T& record, const korva_imu::ReadingMarks& marks, unsigned carried,
             korva_imu::ReadingMarks& sent, T& copy) {
  std::lock_guard<std::mutex> lock(guard);
  if (!korva_imu::allNewer(marks, sent, carried)) return false;
  copy = record;
  sent = marks;
  return true;
}

// One BNO055 topic: what its messages carry and the marks of the last one sent.
struct Topic {
  unsigned carried;
  korva_imu::ReadingMarks sent;
};

// Publishes a copy of record when the publisher exists and all the record carries is new.
template <class T>
void publishNew(const std::shared_ptr<rclcpp::Publisher<T>>& publisher, std::mutex& guard, const T& record,
                const korva_imu::ReadingMarks& marks, Topic& topic, T& copy) {
  if (publisher && takeNew(guard, record, marks, topic.carried, topic.sent, copy)) publisher->publish(copy);
}

}  // namespace

void* IMUNode::threadPublishAHRS(void*) {
  if (!idle(1000)) return nullptr;
  const auto mask = sensor_mask.find(local_mode);
  if (mask == sensor_mask.end() || !(mask->second & SENSOR_2_MASK)) return nullptr;
  AdaptivePeriod period(ahrs_publish_rate, SteadyClock::now());

  std_msgs::msg::Float32MultiArray feedback;
  std_msgs::msg::MultiArrayDimension dim;
  dim.label = "imu1_io_loop,imu2_io_loop,ahrs_io_loop,fusion_io_loop,calib_sys,calib_acc,calib_gyro,calib_mag";
  dim.size = 1;
  dim.stride = 1;
  feedback.layout.dim.push_back(dim);
  feedback.data.resize(8);

  geometry_msgs::msg::TransformStamped transform;
  sensor_msgs::msg::Temperature temperature;
  sensor_msgs::msg::Imu imu;
  sensor_msgs::msg::MagneticField mag;
  geometry_msgs::msg::AccelStamped linacc;
  geometry_msgs::msg::TwistStamped twist;
  geometry_msgs::msg::PoseStamped pose;
  nav_msgs::msg::Odometry odom;
  Topic imu_topic{kImuCarries, {}}, mag_topic{kMagCarries, {}}, linacc_topic{kAccelCarries, {}},
      twist_topic{kTwistCarries, {}}, pose_topic{kPoseCarries, {}}, odom_topic{kOdomCarries, {}},
      transform_topic{kTransformCarries, {}};

  while (!local_thread_exited) {
    if (!enable_ahrs_publisher && !enable_magnetometer_publisher) {
      idle(1000);
      continue;
    }
    if (tf_enabled && takeNew(data_mutex_sensor_2, transform_stamped, bno_marks, transform_topic.carried,
                              transform_topic.sent, transform)) {
      // Sent only under the guard the toggle takes, so a reload never destroys it mid-send.
      std::lock_guard<std::mutex> lock(tf_mutex);
      if (tf_broadcaster) tf_broadcaster->sendTransform(transform);
    }
    if (enable_temp_publisher) {
      auto p = std::atomic_load(&publisher_ros2_temperature);
      if (p) {
        {
          std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
          temperature = msg_temperature;
        }
        // Stamped when read: a failing sensor's last value is never handed out as a new one.
        temperature.header.frame_id = local_frame_id;
        if (rclcpp::Time(temperature.header.stamp).nanoseconds() != 0) p->publish(temperature);
      }
    }
    if (data_ready) {
      // The marks are read under the guard of the record they belong to (inside publishNew).
      if (enable_ahrs_publisher)
        publishNew(std::atomic_load(&publisher_ros2_ahrs), data_mutex_sensor_2, RosMessage_sensor_2, bno_marks,
                   imu_topic, imu);
      if (enable_magnetometer_publisher)
        publishNew(std::atomic_load(&publisher_ros2_mag), data_mutex_sensor_2_mag, RosMessage_sensor_2_mag,
                   bno_mag_marks, mag_topic, mag);
      if (enable_linear_acc_publisher)
        publishNew(std::atomic_load(&publisher_ros2_linacc), data_mutex_sensor_2, RosMessage_sensor_2_linacc,
                   bno_marks, linacc_topic, linacc);
      if (enable_twist_publisher)
        publishNew(std::atomic_load(&publisher_ros2_twist), data_mutex_sensor_2, RosMessage_sensor_2_twist, bno_marks,
                   twist_topic, twist);
      if (enable_pose_publisher)
        publishNew(std::atomic_load(&publisher_ros2_pose), data_mutex_sensor_2, RosMessage_sensor_2_pose, bno_marks,
                   pose_topic, pose);
      if (enable_odom_publisher)
        publishNew(std::atomic_load(&publisher_ros2_odom), data_mutex_sensor_2, RosMessage_sensor_2_odom, bno_marks,
                   odom_topic, odom);
    }
    if (local_debug == 1) {
      auto p = std::atomic_load(&publisher_ros2_feedback_io);
      if (p) {
        std::array<int, 4> calib;
        {
          std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
          calib = bno_calib_state;
        }
        feedback.data = {static_cast<float>(io_performance_imu1_counter.load()),
                         static_cast<float>(io_performance_imu2_counter.load()),
                         static_cast<float>(io_performance_ahrs_counter.load()),
                         static_cast<float>(io_performance_fusion_counter.load()),
                         static_cast<float>(calib[0]),
                         static_cast<float>(calib[2]),
                         static_cast<float>(calib[1]),
                         static_cast<float>(calib[3])};
        p->publish(feedback);
      }
    }
    pace(period, korva_imu::ahrsPublisherRule(ahrs_publish_rate), nullptr);
  }
  return nullptr;
}
