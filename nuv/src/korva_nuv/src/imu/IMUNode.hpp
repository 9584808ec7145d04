// The IMU program's node: one BNO055 and up to two BMI270 read by real-time threads, filtered,
// fused and published as orientation, motion, pose and odometry; bias, offset and calibration
// files; the browser on port 5500.
//
// Almost all state is class-wide: the real-time threads are plain POSIX thread functions that
// share it with the node object, of which one exists per process.
#pragma once

#include <Eigen/Geometry>

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <geometry_msgs/msg/accel_stamped.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <geometry_msgs/msg/quaternion.hpp>
#include <geometry_msgs/msg/transform_stamped.hpp>
#include <geometry_msgs/msg/twist_stamped.hpp>
#include <nav_msgs/msg/odometry.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <sensor_msgs/msg/magnetic_field.hpp>
#include <sensor_msgs/msg/temperature.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tf2_ros/transform_broadcaster.h>

#include "IMU/IMU.hpp"
#include "IMUNodeFilters.hpp"
#include "IMUNodeRules.hpp"
#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "mgos_imu_madgwick.h"

class IMUNode : public KorvaROS2Node {
 public:
  IMUNode(std::string config_dir, std::string program_name);
  ~IMUNode() override;

  // ---- set-up helpers ----
  bool isSensorVisible(int bus);
  void getSoftwareVersions();
  static void GetBNOCalibrationStatusString();
  static geometry_msgs::msg::Quaternion eigenQuaternionToROS(const Eigen::Quaterniond& q);

  // ---- parameters and publishers ----
  void readParams(bool first);
  void paramReload();
  void toggleTF(bool on);
  void toggleTempPublisher(bool on);
  void toggleOdomPublisher(bool on);
  void toggleTwistPublisher(bool on);
  void toggleMagPublisher(bool on);
  void togglePosePublisher(bool on);
  void toggleLinACCPublisher(bool on);
  void toggleFusePublisher(bool on);
  void toggleAHRSPublisher(bool on);
  void resetNUV();

  // ---- services, zeroing, housekeeping ----
  using Trigger = std_srvs::srv::Trigger;
  // A service's answer: logs what was asked, raises the triggers the threads act on, replies.
  void answer(Trigger::Response& res, const std::string& asked, std::initializer_list<std::atomic<bool>*> triggers,
              const std::string& reply);
  void doZero(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res);
  void doBias(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res);
  void doPose(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res);
  void doCalib(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res);
  void doDump(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res);
  int doZeroInternal();
  static void resetMadgwick();
  void doCalibInternal();
  void threadMain();

  // ---- real-time threads ----
  static void* threadBNO(void* node);
  static void* threadBMI1(void* node);
  static void* threadBMI2(void* node);
  static void* threadFusion(void* node);
  static void* threadPublishAHRS(void* node);
  static void* threadPublishFusion(void* node);

  // ---- browser and stop ----
  void setMode(const std::string& current, const std::string& requested);
  // The orderly stop: threads, publishers, filters, sensors, then ROS 2. Called once by main.
  void shutdown();
  // A real-time thread and whether its body has returned (so a join will not wait).
  struct RtHandle {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void joinThread(RtHandle& handle, const std::string& name);

  // ---- instance state ----
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> mag_active{false};
  std::atomic<bool> reload_enabled{false};
  int web_port = 5500;
  int web_rate = 15;
  std::shared_ptr<KorvaWebBridge> bridge;
  std::shared_ptr<std::thread> main_thread;
  enum RtThread { kSensor1, kSensor2, kSensor3, kAhrsPublisher, kFusion, kFusionPublisher, kRtThreads };
  static constexpr const char* kRtThreadNames[kRtThreads] = {
      "thread_sensor_1_reader",     "thread_sensor_2_reader", "thread_sensor_3_reader",
      "thread_ros2_ahrs_publisher", "thread_fusion",          "thread_ros2_fusion_publisher"};
  std::array<RtHandle, kRtThreads> rt_threads;
  rclcpp::Service<Trigger>::SharedPtr srv_zero, srv_bias, srv_pose, srv_calib, srv_dump;
  std::string version_file = "/opt/korva/version.vmx";
  std::string firmware_version_file = "/opt/korva/firmware_version.vmx";
  std::string software_version;
  std::string firmware_version;

  // ---- class-wide state: sensors, launch configuration, fixed rates ----
  inline static std::unique_ptr<KorvaIO::IMU::BNO055> Imu_BNO055;
  inline static std::unique_ptr<KorvaIO::IMU::BMI270> Imu_BMI270_1;
  inline static std::unique_ptr<KorvaIO::IMU::BMI270> Imu_BMI270_2;
  inline static mgos_imu_madgwick* _madgwick_filter_1 = nullptr;
  inline static mgos_imu_madgwick* _madgwick_filter_3 = nullptr;
  inline static mgos_imu_madgwick* _madgwick_filter_fusion = nullptr;
  inline static int local_mode = 0;
  inline static int local_debug = 0;
  inline static int local_magnetometer = 0;
  inline static std::string local_name_space;
  inline static std::string local_frame_id;
  inline static rclcpp::Clock local_ros_clock{RCL_SYSTEM_TIME};
  inline static int left_sensor_rotation = 0;
  inline static int center_sensor_rotation = 0;
  inline static int right_sensor_rotation = 0;
  inline static std::map<int, int> sensor_mask;
  static constexpr int SENSOR_1_MASK = 1, SENSOR_2_MASK = 2, SENSOR_3_MASK = 4;
  inline static int rate_io_sensor_1_hz = 500;
  inline static int rate_io_sensor_2_hz = 150;
  inline static int rate_io_sensor_3_hz = 500;
  inline static int rate_io_fusion_hz = 1100;
  inline static int imu_publish_rate = 100;
  inline static double redundant_gain_sensor_1 = 0.1;
  inline static double redundant_gain_sensor_2 = 0.5;
  inline static double redundant_gain_sensor_3 = 0.1;
  inline static double kP = 0.02;
  inline static int imu_acc_filter_order = 2, imu_gyro_filter_order = 2, ahrs_acc_filter_order = 2,
                    ahrs_gyro_filter_order = 2, ahrs_mag_filter_order = 2;
  inline static std::shared_ptr<BFilter3D> imu1_acc_BF_filter, imu1_gyro_BF_filter, imu2_acc_BF_filter,
      imu2_gyro_BF_filter, ahrs_acc_BF_filter, ahrs_acc_linear_BF_filter, ahrs_gyro_BF_filter, ahrs_mag_BF_filter;
  inline static std::shared_ptr<EMAFilter3D> imu1_acc_EMA_filter, imu1_gyro_EMA_filter, imu2_acc_EMA_filter,
      imu2_gyro_EMA_filter, ahrs_acc_EMA_filter, ahrs_acc_linear_EMA_filter, ahrs_gyro_EMA_filter,
      ahrs_mag_EMA_filter;
  inline static std::array<int, 4> bno_calib_state{};  // system, gyroscope, accelerometer, magnetometer
  inline static std::atomic<bool> init_ready{false};
  inline static std::atomic<bool> data_ready{false};
  inline static std::atomic<bool> local_thread_exited{false};

  // ---- parameter-backed statics (scalars atomic, texts under params_mutex) ----
  inline static std::mutex params_mutex;
  inline static std::atomic<bool> enable_twist_publisher{true};
  inline static std::atomic<bool> enable_temp_publisher{true};
  inline static std::atomic<bool> tf_enabled{true};
  inline static std::string operation_mode = "AHRS";
  inline static std::atomic<bool> enable_magnetometer_publisher{true};
  inline static std::atomic<bool> enable_linear_acc_publisher{true};
  inline static std::atomic<bool> enable_startup_zero_quaternion{true};
  inline static std::atomic<double> ahrs_acc_cutoff_frequency{5.0};
  inline static std::atomic<double> ahrs_gyro_cutoff_frequency{5.0};
  inline static std::atomic<double> ahrs_mag_cutoff_frequency{5.0};
  inline static std::atomic<double> ahrs_acc_ema_gain{0.1};
  inline static std::atomic<double> ahrs_gyro_ema_gain{0.1};
  inline static std::atomic<double> ahrs_mag_ema_gain{0.1};
  inline static std::atomic<double> gyro_zero_cutoff_threshold{0.0005};
  inline static std::atomic<double> linear_acc_zero_cutoff_threshold{0.0005};
  inline static std::string ahrs_sensor_acc_g = "16g";
  inline static std::string ahrs_sensor_acc_lowpass_filter = "64hz";
  inline static std::string ahrs_sensor_gyro_range = "2000";
  inline static std::string ahrs_sensor_gyro_lowpass_filter = "523hz";
  inline static std::atomic<double> imu_acc_cutoff_frequency{5.0};
  inline static std::atomic<double> imu_gyro_cutoff_frequency{5.0};
  inline static std::atomic<double> imu_acc_ema_gain{0.1};
  inline static std::atomic<double> imu_gyro_ema_gain{0.1};
  inline static std::atomic<double> sensor_madgwick_gain{0.2};
  inline static std::atomic<bool> enable_fusion_publisher{true};
  inline static std::atomic<int> fusion_publish_rate{100};
  inline static std::atomic<bool> enable_ahrs_publisher{true};
  inline static std::atomic<int> ahrs_publish_rate{100};
  // Not parameters: always on.
  inline static std::atomic<bool> enable_publisher{true}, enable_imu_publisher{true}, enable_pose_publisher{true},
      enable_odom_publisher{true};

  // ---- publishers: replaced by the toggles, copied atomically by the publishing threads ----
  template <class T>
  using Pub = std::shared_ptr<rclcpp::Publisher<T>>;
  inline static std::mutex tf_mutex;  // guards tf_broadcaster; a transform is sent holding it
  inline static std::shared_ptr<tf2_ros::TransformBroadcaster> tf_broadcaster;
  inline static Pub<sensor_msgs::msg::Temperature> publisher_ros2_temperature;
  inline static Pub<nav_msgs::msg::Odometry> publisher_ros2_odom;
  inline static Pub<geometry_msgs::msg::TwistStamped> publisher_ros2_twist;
  inline static Pub<sensor_msgs::msg::MagneticField> publisher_ros2_mag;
  inline static Pub<geometry_msgs::msg::PoseStamped> publisher_ros2_pose;
  inline static Pub<geometry_msgs::msg::AccelStamped> publisher_ros2_linacc;
  inline static Pub<sensor_msgs::msg::Imu> publisher_ros2_fusion;
  inline static Pub<sensor_msgs::msg::Imu> publisher_ros2_ahrs;
  inline static Pub<std_msgs::msg::Float32MultiArray> publisher_ros2_feedback_io;

  // ---- measurement records of the reader and fusion threads, and their guards ----
  inline static std::mutex data_mutex_sensor_1, data_mutex_sensor_2, data_mutex_sensor_2_mag, data_mutex_sensor_3,
      data_mutex_sensor_fusion, data_mutex_io_fusion, data_mutex_io_1, data_mutex_io_2, data_mutex_io_3;
  static sensor_msgs::msg::Imu RosMessage_sensor_1, RosMessage_sensor_2, RosMessage_sensor_3,
      RosMessage_sensor_fusion;
  static sensor_msgs::msg::MagneticField RosMessage_sensor_2_mag;
  static geometry_msgs::msg::AccelStamped RosMessage_sensor_2_linacc;
  static geometry_msgs::msg::TwistStamped RosMessage_sensor_2_twist;
  static geometry_msgs::msg::PoseStamped RosMessage_sensor_2_pose;
  static nav_msgs::msg::Odometry RosMessage_sensor_2_odom;
  static geometry_msgs::msg::TransformStamped transform_stamped;
  static sensor_msgs::msg::Temperature msg_temperature;
  inline static KorvaIO::FloatVec4Response F4Response_sensor_1, F4Response_sensor_2, F4Response_sensor_3,
      F4Response_sensor_fusion;
  inline static KorvaIO::FloatVec3Response F3Response_euler;
  // The BNO055's latest quaternion and Euler reads both worked: the two responses are its
  // orientation now (under data_mutex_sensor_2).
  inline static bool bno_orientation_read = false;
  // Which BNO055 readings its latest attempt made (bits of korva_imu::carries, and kEulerRead):
  // the browser is shown only what the sensor reads now.
  static constexpr unsigned kEulerRead = 1u << korva_imu::kBnoReadings;
  inline static std::atomic<unsigned> bno_read_now{0};
  inline static korva_imu::Vec3 fused_acc, fused_gyro;
  // Readings blended into fused_acc and fused_gyro so far: the fusion filter steps only on new ones.
  // Of those, the ones whose reader also read its previous pass: the time since then was seen.
  inline static std::uint64_t fused_readings = 0, fused_continued = 0;
  inline static korva_imu::DeadReckoning dead_reckoning;  // velocity and position, under data_mutex_sensor_2
  // The BNO055 readings in its records (under data_mutex_sensor_2) and in the magnetic field's
  // (under data_mutex_sensor_2_mag): the publisher sends a record only once all it carries is new.
  inline static korva_imu::ReadingMarks bno_marks, bno_mag_marks;
  inline static std::atomic<int> io_performance_imu1_counter{0}, io_performance_ahrs_counter{0},
      io_performance_imu2_counter{0}, io_performance_fusion_counter{0};

  // ---- offsets, bias and their files ----
  inline static Eigen::Quaterniond quaternion_offset_1{0, 0, 0, 0}, quaternion_offset_2{0, 0, 0, 0},
      quaternion_offset_3{0, 0, 0, 0}, quaternion_offset_fusion{0, 0, 0, 0};
  inline static std::array<double, 3> euler_offset{};
  inline static double bias_offset_1[6] = {0, 0, -9.8, 0, 0, 0};
  inline static double bias_offset_2[9] = {0, 0, -9.8, 0, 0, 0, 0, 0, 0};
  inline static double bias_offset_3[6] = {0, 0, -9.8, 0, 0, 0};
  inline static std::atomic<bool> do_zero_operation{false}, do_pose_operation{false}, do_calib_operation{false};
  inline static std::atomic<bool> zero_bias_trigger_1{false}, zero_bias_trigger_2{false}, zero_bias_trigger_3{false};
  inline static std::atomic<bool> reset_madgwick_trigger{false};
  inline static const std::string kPermanent = "/opt/korva/config/permanent/";
  inline static const std::string quaternion_offset_1_file_path = kPermanent + "quaternion_offset_1.vmx";
  inline static const std::string quaternion_offset_2_file_path = kPermanent + "quaternion_offset_2.vmx";
  inline static const std::string quaternion_offset_3_file_path = kPermanent + "quaternion_offset_3.vmx";
  inline static const std::string quaternion_offset_fusion_file_path = kPermanent + "quaternion_offset_fusion.vmx";
  inline static const std::string euler_offset_file_path = kPermanent + "euler_offset.vmx";
  inline static const std::string bias_offset_file_path_1 = kPermanent + "bias_1.vmx";
  inline static const std::string bias_offset_file_path_2 = kPermanent + "bias_2.vmx";
  inline static const std::string bias_offset_file_path_3 = kPermanent + "bias_3.vmx";
  inline static const std::string calib_offset_file_path = kPermanent + "calib.vmx";

 private:
  void setUp();
  void loadLaunchConfig();
  void createSensors(bool triple);
  void createServices();
  void createPublishers();
  void createFilters();
  void startWeb();
  void loadOffsetFiles();
  // Starts a real-time thread; throws when it cannot be created at all.
  void startRealtimeThread(RtThread which, void* (*body)(void*));
  // Steps 1 to 4 of the stop: flags, hub, every thread joined. Safe to call again.
  void stopThreads();
  // Sleeps ms in short steps; false once the node is stopping or ROS 2 has shut down.
  bool pause(int ms);
  // A wait of the start: a stop meanwhile ends the start (throws).
  void startWait(int ms);
  // Logs a failed save at error level.
  void reportSave(bool ok, const std::string& path);
  void releasePublishers();
  static void destroyFusionFilters();
  // Shuts every sensor down and releases it.
  static void releaseSensors();
  // What a failed start or the destructor leaves behind: publishers, filters, sensors.
  void releaseAll();

  std::string config_dir_;

  std::once_flag stop_once_;
  std::atomic<bool> shut_down_{false};
};
