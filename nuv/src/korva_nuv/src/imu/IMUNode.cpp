// IMU node: set-up, parameters and publishers, files and zeroing, services, browser and stop.
// The real-time loops are in IMUNodeThreads.cpp.
#include "IMUNode.hpp"

#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <korva/hostio.hpp>

#include "korva_realtime.hpp"

#include "Main.pb.h"

// Message records: defined here, their generated constructors take an explicit argument.
sensor_msgs::msg::Imu IMUNode::RosMessage_sensor_1, IMUNode::RosMessage_sensor_2, IMUNode::RosMessage_sensor_3,
    IMUNode::RosMessage_sensor_fusion;
// The status builder in startWeb copies this record under data_mutex_sensor_2_mag, not under
// data_mutex_sensor_2, which guards the other sensor 2 data it reads. Code that writes the record
// has to take the same mutex.
sensor_msgs::msg::MagneticField IMUNode::RosMessage_sensor_2_mag;
geometry_msgs::msg::AccelStamped IMUNode::RosMessage_sensor_2_linacc;
geometry_msgs::msg::TwistStamped IMUNode::RosMessage_sensor_2_twist;
// threadMain sets the position in this record to zero together with dead_reckoning.position, both
// under data_mutex_sensor_2.
geometry_msgs::msg::PoseStamped IMUNode::RosMessage_sensor_2_pose;
nav_msgs::msg::Odometry IMUNode::RosMessage_sensor_2_odom;
geometry_msgs::msg::TransformStamped IMUNode::transform_stamped;
sensor_msgs::msg::Temperature IMUNode::msg_temperature;

namespace {

// Index of text in a table of texts, or keep when it names none.
uint32_t indexOf(const std::string& text, std::initializer_list<const char*> table, uint32_t keep) {
  // The position in the table is the result, so the order of the entries is part of the meaning:
  // with {"2g", "4g", "8g", "16g"}, "4g" gives 1. Reordering a table would silently select another
  // sensor setting.
  uint32_t i = 0;
  for (const char* entry : table) {
    if (text == entry) return i;
    ++i;
  }
  // A text outside the table, including one with other capitals, falls back to the caller's value.
  // createSensors passes the device's default here, so a misspelled parameter does not stop the
  // start.
  return keep;
}

// Used for log lines only: 40 becomes "0x28".
std::string hex(int value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

}  // namespace

// The base class is given a copy of config_dir, because the body still needs the text and moves it
// into config_dir_ afterwards. C++ does not run a destructor for an object whose constructor
// threw, so the catch block has to do the same stop and release as ~IMUNode before it passes the
// error on.
IMUNode::IMUNode(std::string config_dir, std::string program_name)
    : KorvaROS2Node(config_dir, std::move(program_name), "imu") {
  try {
    config_dir_ = std::move(config_dir);
    setUp();
  } catch (...) {
    // Nothing of a failed start may keep running while the program ends.
    stopReloadThread();
    stopThreads();
    releaseAll();
    throw;
  }
}

// The reload thread goes first, since paramReload could otherwise create publishers again after
// they were released. The worker threads go next, because they use the publishers, filters and
// sensors that releaseAll takes away. After shutdown() the same steps run again and find the
// pointers already empty and the threads already joined.
IMUNode::~IMUNode() {
  stopReloadThread();
  stopThreads();
  releaseAll();
}

// Sleeps for ms unless the node is stopping. True means the full time has passed, false means the
// wait was cut short, so callers can tell a finished wait from a stop. The end is fixed once on
// the steady clock, so neither a change of the wall clock nor late wake-ups add up.
bool IMUNode::pause(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A stop signal shuts ROS 2 down before anything sets stop_threads.
  while (!stop_threads && rclcpp::ok()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return true;
    // Slices of at most 50 ms bound how long a stop goes unnoticed: pause(120) sleeps about 50, 50
    // and 20 ms and looks at the stop conditions before each slice.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

// Turns an interrupted wait into an exception, which leaves setUp at that point and reaches the
// constructor's catch block. Start-up steps after a wait therefore do not run once a stop was
// asked for.
void IMUNode::startWait(int ms) {
  if (!pause(ms)) throw std::runtime_error("Stopped while starting");
}

// ---------------------------------------------------------------- set-up

void IMUNode::setUp() {
  std::cout << "* Unknown build configuration." << std::endl;
  loadLaunchConfig();

  // Checked before parameters, sensors or threads exist, so a wrong mode ends the start with
  // little to undo. sensor_mask below lists further modes, but only 1 and 2 get past this test.
  if (local_mode != 1 && local_mode != 2) {
    const std::string why = "Launch mode " + std::to_string(local_mode) +
                            " not supported: condition local_mode == 2 || local_mode == 1 failed";
    log_manager->ROSERROR(why);
    throw std::runtime_error(why);
  }

  std::cout << "In IMU befor param manager " << launch_config_path << std::endl;
  // The mode picks the profile directory: 1 reads m5/launch_param_imu.yaml and 2 reads
  // m7_max/launch_param_imu.yaml. config_dir_ and device_type are joined without a separator, so a
  // slash between them has to come from one of the two.
  launch_param_path = config_dir_ + device_type + (local_mode == 1 ? "/m5" : "/m7_max") + "/launch_param_imu.yaml";
  std::cout << "profile param path: " << launch_param_path << std::endl;
  parameter_manager = std::make_shared<KorvaCommon::KorvaParameterManager>(node, log_manager, launch_param_path);
  if (!parameter_manager->loadParams()) throw std::runtime_error("ROS 2 shut down while loading the parameters");

  local_name_space = name_space;
  // With name space "a" and frame "b" the frame becomes "a_b".
  local_frame_id = name_space + "_" + frame_id;
  // Maps a launch mode to the sensors it uses. doZeroInternal reads it to decide which offsets to
  // renew: mode 1 touches sensor 2 alone, mode 2 all three.
  sensor_mask = {{1, SENSOR_2_MASK},
                 {2, SENSOR_1_MASK | SENSOR_2_MASK | SENSOR_3_MASK},
                 {3, SENSOR_1_MASK},
                 {4, SENSOR_3_MASK},
                 {5, SENSOR_1_MASK | SENSOR_3_MASK},
                 {7, SENSOR_2_MASK | SENSOR_3_MASK},
                 {8, SENSOR_1_MASK | SENSOR_2_MASK}};
  // True marks the first read: operation_mode may then differ from its initial value without
  // asking for a restart. It has to come before createSensors, createPublishers and createFilters,
  // which use the values read here.
  readParams(true);

  startWait(1000);
  const bool bus4 = isSensorVisible(4);
  const bool bus1 = isSensorVisible(1);
  const bool bus2 = isSensorVisible(2);
  auto mark = [](bool visible) { return std::string(visible ? "🟢" : "⚪"); };
  log_manager->ROSINFO("Sensor Scan: " + mark(bus4) + mark(bus1) + mark(bus2));

  getSoftwareVersions();
  // Three sensors are assumed only when buses 4 and 2 both show a device. If bus 4 answers and bus
  // 2 does not, the node takes the dual settings. Bus 1 appears in the log line but has no part in
  // the choice.
  const bool triple = bus4 && bus2;
  if (triple) {
    log_manager->ROSINFO("Triple Sensor");
    left_sensor_rotation = launch_config["node"]["m7_max_left_sensor_rotation"].as<int>();
    center_sensor_rotation = launch_config["node"]["m7_max_center_sensor_rotation"].as<int>();
    right_sensor_rotation = launch_config["node"]["m7_max_right_sensor_rotation"].as<int>();
  } else {
    log_manager->ROSINFO("Dual Sensor");
    // The dual layout has no left sensor, so left_sensor_rotation keeps the value it had and is
    // still printed below.
    center_sensor_rotation = launch_config["node"]["m7_center_sensor_rotation"].as<int>();
    right_sensor_rotation = launch_config["node"]["m7_right_sensor_rotation"].as<int>();
  }
  createSensors(triple);

  startWait(500);
  std::cout << "====== Config =====" << std::endl;
  std::cout << "c_name_space: " << name_space << std::endl;
  std::cout << "c_frame_id: " << local_frame_id << std::endl;
  std::cout << "c_mode: " << local_mode << std::endl;
  std::cout << "c_right_sensor_rotation: " << right_sensor_rotation << std::endl;
  std::cout << "c_center_sensor_rotation: " << center_sensor_rotation << std::endl;
  std::cout << "c_left_sensor_rotation: " << left_sensor_rotation << std::endl;
  log_manager->ROSINFO("right_sensor_rotation " + std::to_string(right_sensor_rotation));
  log_manager->ROSINFO("center_sensor_rotation  " + std::to_string(center_sensor_rotation));
  log_manager->ROSINFO("left_sensor_rotation  " + std::to_string(left_sensor_rotation));

  createServices();
  createPublishers();
  createFilters();
  startWeb();
  // This thread serves the requests that services and browser leave as flags. It waits 7 seconds
  // before it looks at them, so it may be started while the rest of the set-up is still going on.
  main_thread = std::make_shared<std::thread>(&IMUNode::threadMain, this);

  startRealtimeThread(kAhrsPublisher, &IMUNode::threadPublishAHRS);
  // Fusion needs sensors 1 and 3, which createSensors sets up in mode 2 only, so its two threads
  // start under the same condition.
  if (local_mode == 2) {
    startRealtimeThread(kFusion, &IMUNode::threadFusion);
    startRealtimeThread(kFusionPublisher, &IMUNode::threadPublishFusion);
  }

  // Sensor threads are already running here, which is why loadOffsetFiles takes the data mutexes
  // although the node is still starting.
  loadOffsetFiles();
  log_manager->ROSINFO("Param Manager Version: " + parameter_manager->version);
  log_manager->ROSINFO("NUV RT IMU Ready. NUV Version: " + version);

  // Opens the gate in paramReload. It must stay after createFilters and createPublishers, because
  // a reload uses the filter pointers without testing them.
  reload_enabled = true;
  init_ready = true;
  startWait(3000);
  // data_ready is raised on one of two paths. With the start-up zero, threadMain raises it after
  // its zeroing passes, so the new offsets are in place by then. Without it there is nothing to
  // wait for and it is raised here.
  if (enable_startup_zero_quaternion) {
    do_zero_operation = true;
    log_manager->ROSINFO("Startup quaternion zero started...");
  } else {
    data_ready = true;
  }
  startWait(1000);
  // Set last, when everything paramReload touches exists. The callback holds a bare this, so the
  // reload thread must be stopped before the node's parts are released.
  parameter_manager->reload_callback = [this] { paramReload(); };
}

void IMUNode::loadLaunchConfig() {
  KorvaIO::IMU::Factory factory;  // the sensors come from it in createSensors
  (void)factory;
  launch_config_path = config_dir_ + device_type + "/launch_config_imu.yaml";
  launch_config = KorvaCommon::loadYamlFile(korva::hostio::path(launch_config_path));
  std::cout << "Read Config" << std::endl;
  // The keys read here are required: as<int>() throws when a value is missing or is not a number,
  // and the start then fails in the constructor.
  local_mode = launch_config["node"]["mode"].as<int>();
  mode = local_mode;
  local_debug = launch_config["node"]["debug"].as<int>();
  local_magnetometer = launch_config["node"]["magnetometer"].as<int>();
}

// Sets up sensor 2, which the node cannot run without, and in mode 2 also sensors 1 and 3, which
// may be absent. Each sensor is configured, initialised and pinged before its thread starts, so a
// thread does not meet a half-prepared device. An exception from here is cleaned up by the
// constructor.
void IMUNode::createSensors(bool triple) {
  KorvaIO::IMU::Factory factory;
  KorvaIO::IMU::BNO055_Config cfg = KorvaIO::IMU::BNO055_Config::Default();
  cfg.settings.placement = triple ? 4 : 2;

  mag_active = true;
  startWait(500);
  std::cout << "Creating sensor_2" << std::endl;
  std::unique_ptr<KorvaIO::IMU::Base> base = factory.Create(KorvaIO::IMU::Devices::BNO055);
  // The factory returns a base pointer, but the calibration calls need the concrete type. base
  // stays the owner until the cast has succeeded, so a failed cast still frees the object. Only
  // then is ownership released and handed to Imu_BNO055, with nothing in between that could throw.
  auto* bno = dynamic_cast<KorvaIO::IMU::BNO055*>(base.get());
  if (bno == nullptr) throw std::runtime_error("BNO055 is not part of this build");
  base.release();
  Imu_BNO055.reset(bno);

  cfg.settings.i2c_address = static_cast<uint8_t>(launch_config["sensor_2"]["hw_address"].as<int>() & 0xFF);
  cfg.settings.i2c_bus = launch_config["sensor_2"]["hw_path"].as<std::string>();
  std::string op_mode;
  {
    // The lock covers the strings that readParams writes under the same mutex. op_mode is a copy,
    // so it can be logged after the lock is gone.
    std::lock_guard<std::mutex> lock(params_mutex);
    op_mode = operation_mode;
    cfg.settings.operation_mode = mag_active ? (op_mode == "IMU" ? 7 : 8) : 8;
    // Each call gives the current default as the value to keep. "8g" sets the range to 2, while an
    // unknown text leaves cfg.accel.range as Default() made it.
    cfg.accel.range = indexOf(ahrs_sensor_acc_g, {"2g", "4g", "8g", "16g"}, cfg.accel.range);
    cfg.accel.bandwidth = indexOf(ahrs_sensor_acc_lowpass_filter, {"8hz", "16hz", "32hz", "64hz"}, cfg.accel.bandwidth);
    cfg.gyro.range = indexOf(ahrs_sensor_gyro_range, {"125", "250", "500", "1000", "2000"}, cfg.gyro.range);
    cfg.gyro.bandwidth =
        indexOf(ahrs_sensor_gyro_lowpass_filter, {"12hz", "23hz", "47hz", "116hz", "230hz", "523hz"}, cfg.gyro.bandwidth);
  }
  log_manager->ROSINFO("operation_mode: " + op_mode);
  std::cout << "AHRS Mode code: " << static_cast<int>(cfg.settings.operation_mode) << std::endl;
  std::cout << "I2C Path: " << cfg.settings.i2c_bus << std::endl;
  std::cout << "I2C Address: " << hex(cfg.settings.i2c_address) << std::endl;
  std::cout << "Init... " << std::endl;

  std::string problem;
  // Done before Init, so the stored calibration and its flag are already on the object when Init
  // runs. A load that fails with an empty problem text is passed over quietly; a file that was
  // refused gets a warning. Either way the start goes on without stored calibration.
  if (korva_imu::loadCalibFromFile(Imu_BNO055->calibration_data, calib_offset_file_path, 22, &problem)) {
    Imu_BNO055->has_calibration_data = true;
    log_manager->ROSINFO("Calibration params loaded done");
  } else if (!problem.empty()) {
    log_manager->ROSWARN("Calibration file refused: " + problem);
  }

  KorvaIO::VoidResponse response;
  Imu_BNO055->Init(cfg, response);
  startWait(1000);
  std::cout << "Ping...  " << std::endl;
  // The ping decides whether the sensor counts as present. For sensor 2 a failure ends the start,
  // unlike the two sensors below, which only cause a warning.
  if (!Imu_BNO055->Ping(response)) {
    log_manager->ROSERROR("Sensor 2 ping failed");
    throw std::runtime_error("Sensor 2 ping failed: " + response.message);
  }
  startRealtimeThread(kSensor2, &IMUNode::threadBNO);

  struct Bmi {
    const char* key;
    // References to the node's own pointers, so the loop fills Imu_BMI270_1 or Imu_BMI270_2 and
    // the matching filter directly. rate, in contrast, is a copy taken when the table is built.
    std::unique_ptr<KorvaIO::IMU::BMI270>& device;
    mgos_imu_madgwick*& filter;
    int rate;
    RtThread thread;
    void* (*body)(void*);
    const char* missing;
  };
  Bmi bmis[] = {{"sensor_1", Imu_BMI270_1, _madgwick_filter_1, rate_io_sensor_1_hz, kSensor1, &IMUNode::threadBMI1,
                 "Sensor 1 failed, or not found"},
                {"sensor_3", Imu_BMI270_2, _madgwick_filter_3, rate_io_sensor_3_hz, kSensor3, &IMUNode::threadBMI2,
                 "Sensor 3 failed, or not found"}};
  for (Bmi& b : bmis) {
    startWait(500);
    if (local_mode != 2) continue;
    std::cout << "Creating " << b.key << std::endl;
    std::unique_ptr<KorvaIO::IMU::Base> made = factory.Create(KorvaIO::IMU::Devices::BMI270);
    auto* bmi = dynamic_cast<KorvaIO::IMU::BMI270*>(made.get());
    if (bmi == nullptr) throw std::runtime_error("BMI270 is not part of this build");
    made.release();
    // Held locally until the ping has succeeded. A sensor that does not answer is destroyed at the
    // end of this pass and its member pointer stays empty, which resetMadgwick and releaseSensors
    // allow for.
    std::unique_ptr<KorvaIO::IMU::BMI270> device(bmi);
    KorvaIO::IMU::BMI270_Config bcfg = KorvaIO::IMU::BMI270_Config::Default();
    bcfg.settings.i2c_address = static_cast<uint8_t>(launch_config[b.key]["hw_address"].as<int>() & 0xFF);
    bcfg.settings.i2c_bus = launch_config[b.key]["hw_path"].as<std::string>();
    std::cout << "I2C Path: " << bcfg.settings.i2c_bus << std::endl;
    std::cout << "I2C Address: " << hex(bcfg.settings.i2c_address) << std::endl;
    std::cout << "Init... " << std::endl;
    KorvaIO::VoidResponse r;
    device->Init(bcfg, r);
    std::cout << "Ping... " << std::endl;
    const bool answered = device->Ping(r);
    startWait(500);
    if (!answered) {
      log_manager->ROSWARN(b.missing);
      continue;
    }
    // Device and filter are stored before the thread starts, because its body works on these
    // members. If the filter cannot be made, the exception leaves the device with its member,
    // where releaseSensors finds it.
    b.device = std::move(device);
    b.filter = mgos_imu_madgwick_create();
    if (b.filter == nullptr) throw std::runtime_error("No memory for the fusion filter");
    mgos_imu_madgwick_set_params(b.filter, static_cast<float>(b.rate), static_cast<float>(sensor_madgwick_gain.load()));
    startRealtimeThread(b.thread, b.body);
  }
}

// Starts one of the threads listed in kRtThreadNames and keeps its handle under the same index,
// which stopThreads later walks through. The body gets the node as a void pointer. A thread that
// could not be created ends the start; one that runs without real-time scheduling only causes a
// warning.
void IMUNode::startRealtimeThread(RtThread which, void* (*body)(void*)) {
  const std::string name = kRtThreadNames[which];
  RtHandle& handle = rt_threads[which];
  // Cleared before the thread exists. Cleared afterwards, it could wipe out the mark of a body
  // that had already returned.
  handle.finished = false;
  const auto rt = korva::realtime::startThread(handle.thread, [this, body, &handle] {
    body(this);
    // Set when the body returns. joinThread reads it to tell a thread that has ended from one it
    // still has to wait for.
    handle.finished = true;
  });
  if (!rt.created) {
    const std::string why = "Error creating main " + name + " thread: " + rt.describe();
    log_manager->ROSERROR(why);
    throw std::runtime_error(why);
  }
  if (!rt.realtime) log_manager->ROSWARN(name + ": " + rt.describe());
  log_manager->ROSINFO(name + " ready");
}

// Lists the bus with i2cdetect and searches the whole output for the text 28 or 68. A command that
// throws counts as "not visible", so a missing tool or bus leads to the dual layout in setUp
// instead of ending the start.
bool IMUNode::isSensorVisible(int bus) {
  try {
    // Fixed texts and a number only: nothing from outside reaches the shell.
    const std::string command = "sudo " + korva::hostio::path("/usr/sbin/i2cdetect") + " -y " + std::to_string(bus);
    const std::string out = exec(command.c_str());
    return out.find("28") != std::string::npos || out.find("68") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// Keeps the first line of each version file: "1.2\nabc" gives "1.2". Without a line break find
// returns npos and the whole text is kept. A file that cannot be read gives an empty version and a
// message, and the start goes on.
void IMUNode::getSoftwareVersions() {
  auto firstLine = [](const std::string& path) {
    std::string text, reason;
    if (korva::hostio::readStartFile(path, korva::hostio::kSmallFileLimit, text, &reason) != 0) {
      std::cerr << "Unable to read file " << reason << std::endl;
      return std::string();
    }
    return text.substr(0, text.find('\n'));
  };
  software_version = firstLine(version_file);
  firmware_version = firstLine(firmware_version_file);
}

// Two locks in turn, not nested: the first covers the call to the device, the second the stored
// result. Readers of sensor 2 data therefore do not wait for the device. Without a sensor, or when
// the call fails, all four states become 0, so old values are not shown as current.
void IMUNode::GetBNOCalibrationStatusString() {
  uint8_t sys = 0, gyro = 0, acc = 0, mag = 0;
  KorvaIO::VoidResponse response;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex_io_2);
    ok = Imu_BNO055 && Imu_BNO055->GetCalibrationStatus(sys, gyro, acc, mag, response);
  }
  std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
  if (ok) {
    bno_calib_state = {sys, gyro, acc, mag};
  } else {
    bno_calib_state = {0, 0, 0, 0};
  }
}

// Copied by name, because the orders differ: Eigen's constructor takes w first, while its stored
// coefficients run x, y, z, w.
geometry_msgs::msg::Quaternion IMUNode::eigenQuaternionToROS(const Eigen::Quaterniond& q) {
  geometry_msgs::msg::Quaternion out;
  out.x = q.x();
  out.y = q.y();
  out.z = q.z();
  out.w = q.w();
  return out;
}

// All five services live below korva/<device_type>/<name_space>. Their handlers go through
// answer(), which sets flags and returns, so a service call does not wait for sensor or file work.
void IMUNode::createServices() {
  const std::string p = "korva/" + device_type + "/" + name_space;
  using namespace std::placeholders;
  srv_zero = node->create_service<Trigger>(p + "/setZeroQuaternion", std::bind(&IMUNode::doZero, this, _1, _2));
  srv_bias = node->create_service<Trigger>(p + "/setBias", std::bind(&IMUNode::doBias, this, _1, _2));
  srv_pose = node->create_service<Trigger>(p + "/setZeroPose", std::bind(&IMUNode::doPose, this, _1, _2));
  srv_calib = node->create_service<Trigger>(p + "/saveCalib", std::bind(&IMUNode::doCalib, this, _1, _2));
  srv_dump = node->create_service<Trigger>(p + "/saveDump", std::bind(&IMUNode::doDump, this, _1, _2));
}

// Gives each topic its first publisher, or an empty slot when it is switched off. paramReload goes
// through the same toggles later, so a new topic needs its toggle in both places and in
// releasePublishers.
void IMUNode::createPublishers() {
  toggleTF(tf_enabled);
  toggleTwistPublisher(enable_twist_publisher);
  toggleTempPublisher(enable_temp_publisher);
  toggleOdomPublisher(enable_odom_publisher);
  {
    // publisher_qos is a string that readParams changes under this mutex. The step stays ahead of
    // the toggles that pass qos_profile_; the ones above it use a fixed depth of 10 and do not
    // depend on it.
    std::lock_guard<std::mutex> lock(params_mutex);
    toggleQOS(publisher_qos);
  }
  toggleMagPublisher(enable_magnetometer_publisher && mag_active);
  togglePosePublisher(enable_pose_publisher);
  toggleLinACCPublisher(enable_linear_acc_publisher);
  if (local_mode == 2) toggleFusePublisher(enable_fusion_publisher);
  toggleAHRSPublisher(enable_ahrs_publisher);
  if (local_debug == 1) {
    std::atomic_store(&publisher_ros2_feedback_io,
                      node->create_publisher<std_msgs::msg::Float32MultiArray>(
                          "korva/" + device_type + "/" + name_space + "/feedback", rclcpp::QoS(1)));
  }
}

// Builds a Butterworth-style BFilter3D and an EMAFilter3D object for each signal from the current
// parameters. The objects stay for the life of the node: paramReload changes their settings in
// place, so pointers to them remain valid across a reload. A filter added here needs its line
// there as well.
void IMUNode::createFilters() {
  imu1_acc_BF_filter = std::make_shared<BFilter3D>(imu_acc_cutoff_frequency, imu_acc_filter_order, rate_io_sensor_3_hz);
  imu2_acc_BF_filter = std::make_shared<BFilter3D>(imu_acc_cutoff_frequency, imu_acc_filter_order, rate_io_sensor_3_hz);
  imu1_gyro_BF_filter = std::make_shared<BFilter3D>(imu_gyro_cutoff_frequency, imu_gyro_filter_order, rate_io_sensor_3_hz);
  imu2_gyro_BF_filter = std::make_shared<BFilter3D>(imu_gyro_cutoff_frequency, imu_gyro_filter_order, rate_io_sensor_3_hz);
  ahrs_acc_BF_filter = std::make_shared<BFilter3D>(ahrs_acc_cutoff_frequency, ahrs_acc_filter_order, rate_io_sensor_2_hz);
  ahrs_acc_linear_BF_filter =
      std::make_shared<BFilter3D>(ahrs_acc_cutoff_frequency, ahrs_acc_filter_order, rate_io_sensor_2_hz);
  ahrs_gyro_BF_filter = std::make_shared<BFilter3D>(ahrs_gyro_cutoff_frequency, ahrs_gyro_filter_order, rate_io_sensor_2_hz);
  ahrs_mag_BF_filter = std::make_shared<BFilter3D>(ahrs_mag_cutoff_frequency, ahrs_mag_filter_order, rate_io_sensor_2_hz);
  imu1_acc_EMA_filter = std::make_shared<EMAFilter3D>(imu_acc_ema_gain);
  imu2_acc_EMA_filter = std::make_shared<EMAFilter3D>(imu_acc_ema_gain);
  imu1_gyro_EMA_filter = std::make_shared<EMAFilter3D>(imu_gyro_ema_gain);
  imu2_gyro_EMA_filter = std::make_shared<EMAFilter3D>(imu_gyro_ema_gain);
  ahrs_acc_EMA_filter = std::make_shared<EMAFilter3D>(ahrs_acc_ema_gain);
  ahrs_acc_linear_EMA_filter = std::make_shared<EMAFilter3D>(ahrs_acc_ema_gain);
  ahrs_gyro_EMA_filter = std::make_shared<EMAFilter3D>(ahrs_gyro_ema_gain);
  ahrs_mag_EMA_filter = std::make_shared<EMAFilter3D>(ahrs_mag_ema_gain);
}

void IMUNode::loadOffsetFiles() {
  std::string problem;
  // Turns one load into "1" or "0" for the log and reports a refusal. The load is the argument, so
  // it has run and filled problem before this body starts. Clearing problem afterwards keeps one
  // file's message from being reported again for the next file.
  auto status = [&](bool loaded) {
    if (!problem.empty()) log_manager->ROSWARN("Refused " + problem);
    problem.clear();
    return std::string(loaded ? "1" : "0");
  };
  std::string q1, q2, q3, eu, b1;
  {
    // Each offset is loaded under the mutex of the sensor it belongs to, since the sensor threads
    // already run and could otherwise read a half-written quaternion. The locks are taken one
    // after another, so no order between them has to be kept.
    std::lock_guard<std::mutex> lock(data_mutex_sensor_1);
    q1 = status(korva_imu::loadQuaternionFromFile(quaternion_offset_1, quaternion_offset_1_file_path, &problem));
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
    q2 = status(korva_imu::loadQuaternionFromFile(quaternion_offset_2, quaternion_offset_2_file_path, &problem));
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_3);
    q3 = status(korva_imu::loadQuaternionFromFile(quaternion_offset_3, quaternion_offset_3_file_path, &problem));
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_fusion);
    status(korva_imu::loadQuaternionFromFile(quaternion_offset_fusion, quaternion_offset_fusion_file_path, &problem));
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
    eu = status(korva_imu::loadEulerFromFile(euler_offset, euler_offset_file_path, &problem));
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_1);
    // The number is the count of values passed to the loader: 6 for sensors 1 and 3, 9 for sensor
    // 2.
    b1 = status(korva_imu::loadBiasFromFile(bias_offset_1, bias_offset_file_path_1, 6, &problem));
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
    status(korva_imu::loadBiasFromFile(bias_offset_2, bias_offset_file_path_2, 9, &problem));
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_3);
    status(korva_imu::loadBiasFromFile(bias_offset_3, bias_offset_file_path_3, 6, &problem));
  }
  log_manager->ROSINFO("relative quaternion1 config status: " + q1);
  log_manager->ROSINFO("relative quaternion2 config status: " + q2);
  log_manager->ROSINFO("relative quaternion3 config status: " + q3);
  log_manager->ROSINFO("relative euler config status: " + eu);
  log_manager->ROSINFO("relative bias config status: " + b1);
}

// ---------------------------------------------------------------- parameters and publishers

namespace {

// Words for the type warning in readParams. Array types and unset parameters all come out as
// "other".
const char* typeName(rclcpp::ParameterType type) {
  switch (type) {
    case rclcpp::ParameterType::PARAMETER_BOOL: return "bool";
    case rclcpp::ParameterType::PARAMETER_INTEGER: return "int";
    case rclcpp::ParameterType::PARAMETER_DOUBLE: return "double";
    case rclcpp::ParameterType::PARAMETER_STRING: return "string";
    default: return "other";
  }
}

}  // namespace

// Copies the ROS 2 parameters into the node's settings. The mutex is held for the whole pass, so a
// reader that takes it sees the strings of one pass and not a mixture. The numbers and switches
// are atomics and may be read without it, one by one. Each value in force is also collected in
// dump and printed once at the end.
void IMUNode::readParams(bool first) {
  std::lock_guard<std::mutex> lock(params_mutex);
  const std::string previous_mode = operation_mode;
  std::ostringstream dump;

  // A parameter of another type than expected keeps the static's value, with a warning.
  auto fetch = [&](const char* name, rclcpp::ParameterType want, rclcpp::Parameter& p) {
    // An undeclared parameter keeps its value without a warning. The type test is strict: for a
    // setting read as a double, 50 arrives as an integer and is refused, while 50.0 is taken.
    if (!node->get_parameter(name, p)) return false;
    if (p.get_type() != want) {
      log_manager->ROSWARN(std::string("Parameter ") + name + " is a " + typeName(p.get_type()) + ", not a " +
                           typeName(want) + "; keeping its value");
      return false;
    }
    return true;
  };
  auto readBool = [&](const char* name, std::atomic<bool>& target) {
    rclcpp::Parameter p;
    if (fetch(name, rclcpp::ParameterType::PARAMETER_BOOL, p)) target = p.as_bool();
    dump << name << ": " << (target ? "true" : "false") << "\n";
  };
  auto readDouble = [&](const char* name, std::atomic<double>& target) {
    rclcpp::Parameter p;
    if (fetch(name, rclcpp::ParameterType::PARAMETER_DOUBLE, p)) target = p.as_double();
    dump << name << ": " << target.load() << "\n";
  };
  auto readString = [&](const char* name, std::string& target) {
    rclcpp::Parameter p;
    if (fetch(name, rclcpp::ParameterType::PARAMETER_STRING, p)) target = p.as_string();
    dump << name << ": " << target << "\n";
  };
  auto readRate = [&](const char* name, std::atomic<int>& target) {
    rclcpp::Parameter p;
    if (fetch(name, rclcpp::ParameterType::PARAMETER_INTEGER, p)) {
      // The range is tested on the 64-bit value before the cast, so a number too large for an int
      // cannot wrap into a valid-looking rate. 1 and 1000000 are accepted, 0 and 1000001 keep the
      // old rate. A rate of at least 1 can be used as a divisor.
      if (p.as_int() >= 1 && p.as_int() <= 1000000) {
        target = static_cast<int>(p.as_int());
      } else {
        log_manager->ROSWARN(std::string("Parameter ") + name + " " + std::to_string(p.as_int()) +
                             " is below 1 per second; keeping " + std::to_string(target.load()));
      }
    }
    dump << name << ": " << target.load() << "\n";
  };

  readBool("enable_twist_publisher", enable_twist_publisher);
  readBool("enable_temperature_publisher", enable_temp_publisher);
  readBool("enable_tf_publisher", tf_enabled);
  readString("operation_mode", operation_mode);
  readBool("enable_magnetometer_publisher", enable_magnetometer_publisher);
  readBool("enable_linear_acc_publisher", enable_linear_acc_publisher);
  readBool("enable_startup_zero_quaternion", enable_startup_zero_quaternion);
  readString("topic_publisher_qos", KorvaROS2Node::publisher_qos);
  readDouble("ahrs_acc_cutoff_frequency", ahrs_acc_cutoff_frequency);
  readDouble("ahrs_gyro_cutoff_frequency", ahrs_gyro_cutoff_frequency);
  readDouble("ahrs_mag_cutoff_frequency", ahrs_mag_cutoff_frequency);
  readDouble("ahrs_acc_ema_gain", ahrs_acc_ema_gain);
  readDouble("ahrs_gyro_ema_gain", ahrs_gyro_ema_gain);
  readDouble("ahrs_mag_ema_gain", ahrs_mag_ema_gain);
  readDouble("gyro_zero_cutoff_threshold", gyro_zero_cutoff_threshold);
  readDouble("linear_acc_zero_cutoff_threshold", linear_acc_zero_cutoff_threshold);
  readString("ahrs_sensor_acc_g", ahrs_sensor_acc_g);
  readString("ahrs_sensor_acc_lowpass_filter", ahrs_sensor_acc_lowpass_filter);
  readString("ahrs_sensor_gyro_range", ahrs_sensor_gyro_range);
  readString("ahrs_sensor_gyro_lowpass_filter", ahrs_sensor_gyro_lowpass_filter);
  // These settings concern the sensors and fusion of mode 2. In mode 1 they are not read and keep
  // their initial values.
  if (local_mode == 2) {
    readDouble("imu_acc_cutoff_frequency", imu_acc_cutoff_frequency);
    readDouble("imu_gyro_cutoff_frequency", imu_gyro_cutoff_frequency);
    readDouble("imu_acc_ema_gain", imu_acc_ema_gain);
    readDouble("imu_gyro_ema_gain", imu_gyro_ema_gain);
    readDouble("fusion_gain", sensor_madgwick_gain);
    readBool("enable_fusion_publisher", enable_fusion_publisher);
    readRate("fusion_publish_rate", fusion_publish_rate);
  }
  readBool("enable_ahrs_publisher", enable_ahrs_publisher);
  readRate("ahrs_publish_rate", ahrs_publish_rate);

  std::cout << "==============================\n" << dump.str() << "==============================" << std::endl;
  // createSensors turns operation_mode into the sensor's configuration, so a later change needs a
  // new start. Only a flag is set here; threadMain sees it and calls resetNUV. Setting the same
  // mode again does not trigger a restart.
  if (!first && operation_mode != previous_mode) {
    std::cout << "we need to restart" << std::endl;
    restart_requested = true;
  }
}

// Applies changed parameters to the running node: read them, update the filters in place, then
// renew the publishers. Until setUp has raised reload_enabled the call returns at once, because
// the filters may not exist yet.
void IMUNode::paramReload() {
  if (!reload_enabled) return;
  std::cout << "Reload parameters started" << std::endl;
  // readParams has released params_mutex when it returns. That matters because the mutex is taken
  // again below for publisher_qos, and std::mutex cannot be locked twice by one thread.
  readParams(false);

  imu1_acc_BF_filter->updateParams(imu_acc_cutoff_frequency, imu_acc_filter_order, rate_io_sensor_3_hz);
  imu1_gyro_BF_filter->updateParams(imu_gyro_cutoff_frequency, imu_gyro_filter_order, rate_io_sensor_3_hz);
  imu2_acc_BF_filter->updateParams(imu_acc_cutoff_frequency, imu_acc_filter_order, rate_io_sensor_3_hz);
  imu2_gyro_BF_filter->updateParams(imu_gyro_cutoff_frequency, imu_gyro_filter_order, rate_io_sensor_3_hz);
  ahrs_acc_BF_filter->updateParams(ahrs_acc_cutoff_frequency, ahrs_acc_filter_order, rate_io_sensor_2_hz);
  ahrs_acc_linear_BF_filter->updateParams(ahrs_acc_cutoff_frequency, ahrs_acc_filter_order, rate_io_sensor_2_hz);
  ahrs_gyro_BF_filter->updateParams(ahrs_gyro_cutoff_frequency, ahrs_gyro_filter_order, rate_io_sensor_2_hz);
  ahrs_mag_BF_filter->updateParams(ahrs_mag_cutoff_frequency, ahrs_mag_filter_order, rate_io_sensor_2_hz);

  imu1_acc_EMA_filter->setAlpha(imu_acc_ema_gain);
  imu2_acc_EMA_filter->setAlpha(imu_acc_ema_gain);
  imu1_gyro_EMA_filter->setAlpha(imu_gyro_ema_gain);
  imu2_gyro_EMA_filter->setAlpha(imu_gyro_ema_gain);
  ahrs_acc_EMA_filter->setAlpha(ahrs_acc_ema_gain);
  ahrs_acc_linear_EMA_filter->setAlpha(ahrs_acc_ema_gain);
  ahrs_gyro_EMA_filter->setAlpha(ahrs_gyro_ema_gain);
  ahrs_mag_EMA_filter->setAlpha(ahrs_mag_ema_gain);

  // An enabled topic gets a new publisher on each reload, even if it was on before, so changed
  // publisher settings can take effect. Subscribers may see the old publisher go and a new one
  // appear.
  toggleTF(tf_enabled);
  toggleTwistPublisher(enable_twist_publisher);
  toggleTempPublisher(enable_temp_publisher);
  toggleOdomPublisher(enable_odom_publisher);
  {
    std::lock_guard<std::mutex> lock(params_mutex);
    toggleQOS(publisher_qos);
  }
  toggleMagPublisher(enable_magnetometer_publisher);
  togglePosePublisher(enable_pose_publisher);
  toggleLinACCPublisher(enable_linear_acc_publisher);
  if (local_mode == 2) toggleFusePublisher(enable_fusion_publisher);
  toggleAHRSPublisher(enable_ahrs_publisher);
  std::cout << "Params reloaded" << std::endl;
}

namespace {

// Builds the new publisher first and exchanges it in one step, so a publishing thread finds the
// old one, the new one or an empty slot. Switching off stores an empty pointer; the node is used
// only when on is true, which lets releasePublishers call this during a stop. Readers must load
// the slot with std::atomic_load.
template <class T>
void swapPublisher(std::shared_ptr<rclcpp::Publisher<T>>& slot, const rclcpp::Node::SharedPtr& node, bool on,
                   const std::string& topic, const rclcpp::QoS& qos) {
  std::shared_ptr<rclcpp::Publisher<T>> fresh;
  if (on) fresh = node->create_publisher<T>(topic, qos);
  // The publishing threads copy the slot atomically; the one they hold lives until they drop it.
  std::atomic_store(&slot, fresh);
}

}  // namespace

void IMUNode::toggleTF(bool on) {
  std::shared_ptr<tf2_ros::TransformBroadcaster> fresh;
  if (on) fresh = std::make_shared<tf2_ros::TransformBroadcaster>(node);
  // Declared outside the locked block so that the previous broadcaster is destroyed after tf_mutex
  // is free. Building the new one also happens before the lock, which leaves only two pointer
  // moves inside it.
  std::shared_ptr<tf2_ros::TransformBroadcaster> old;
  {
    std::lock_guard<std::mutex> lock(tf_mutex);
    old = std::move(tf_broadcaster);
    tf_broadcaster = std::move(fresh);
  }
}

void IMUNode::toggleTempPublisher(bool on) {
  swapPublisher(publisher_ros2_temperature, node, on, "korva/" + device_type + "/" + name_space + "/temperature", rclcpp::QoS(10));
}
void IMUNode::toggleOdomPublisher(bool on) {
  swapPublisher(publisher_ros2_odom, node, on, "korva/" + device_type + "/" + name_space + "/odom", rclcpp::QoS(10));
}
void IMUNode::toggleTwistPublisher(bool on) {
  swapPublisher(publisher_ros2_twist, node, on, "korva/" + device_type + "/" + name_space + "/velocity", rclcpp::QoS(10));
}
void IMUNode::toggleMagPublisher(bool on) {
  swapPublisher(publisher_ros2_mag, node, on, "korva/" + device_type + "/" + name_space + "/magneticfield", qos_profile_);
}
void IMUNode::togglePosePublisher(bool on) {
  swapPublisher(publisher_ros2_pose, node, on, "korva/" + device_type + "/" + name_space + "/pose", qos_profile_);
}
void IMUNode::toggleLinACCPublisher(bool on) {
  swapPublisher(publisher_ros2_linacc, node, on, "korva/" + device_type + "/" + name_space + "/acceleration", qos_profile_);
}
void IMUNode::toggleFusePublisher(bool on) {
  swapPublisher(publisher_ros2_fusion, node, on, "korva/" + device_type + "/" + name_space + "/mpu", qos_profile_);
}
void IMUNode::toggleAHRSPublisher(bool on) {
  swapPublisher(publisher_ros2_ahrs, node, on, "korva/" + device_type + "/" + name_space + "/ahrs", qos_profile_);
}

// When the node runs as this service, systemd stops this very process, so code after the call must
// not count on being reached. threadMain clears restart_requested before calling, so a failed
// command is not repeated each second.
void IMUNode::resetNUV() {
  try {
    exec("systemctl restart korva-nuv-imu.service");
  } catch (const std::exception&) {
    // The node keeps running; the next change asks again.
  }
}

// ---------------------------------------------------------------- services, files, zeroing

void IMUNode::answer(Trigger::Response& res, const std::string& asked,
                     std::initializer_list<std::atomic<bool>*> triggers, const std::string& reply) {
  log_manager->ROSINFO(asked);
  // Only flags are raised here, and the reply goes out without waiting for the work they ask for.
  // threadMain looks at the zero, pose and calibration flags about once a second. Raising a flag
  // that is already set adds no second run.
  for (auto* trigger : triggers) *trigger = true;
  res.success = true;
  res.message = reply;
}

void IMUNode::doZero(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res) {
  // threadMain answers this flag with three passes of doZeroInternal. The browser's setQuat
  // command raises the same flag.
  answer(*res, "Received request to zero imu's rotation...", {&do_zero_operation},
         "IMU set zero rotation and save done");
}

void IMUNode::doBias(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res) {
  answer(*res, "Received request to zero imu's bias...",
         {&zero_bias_trigger_1, &zero_bias_trigger_2, &zero_bias_trigger_3}, "IMU set zero bias started.");
}

void IMUNode::doPose(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res) {
  answer(*res, "Received request to zero pose...", {&do_pose_operation}, "Pose zero done");
}

void IMUNode::doCalib(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res) {
  answer(*res, "Received request to save Calib...", {&do_calib_operation}, "Calib save done");
}

void IMUNode::doDump(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res) {
  answer(*res, "Received request to save Dump...", {}, "");
}

// Success is silent; a failed write becomes an error line and the node goes on. The value in
// memory is not taken back.
void IMUNode::reportSave(bool ok, const std::string& path) {
  if (!ok) log_manager->ROSERROR("Could not save " + path);
}

namespace {
// The constructor takes w first. Passing the fields in x, y, z, w order would compile and give a
// wrong rotation.
Eigen::Quaterniond fromResponse(const KorvaIO::FloatVec4Response& r) {
  return Eigen::Quaterniond(r.w, r.x, r.y, r.z);
}
}  // namespace

// Makes the present orientation the new zero for the sensors of the launch mode and for the
// fusion. Each value is copied and checked under its data mutex and written to its file after the
// lock is released, so sensor threads do not wait for the disk. The result counts refused readings
// and failed writes; 0 means all went well.
int IMUNode::doZeroInternal() {
  // A mode without an entry gives an empty mask instead of the exception that at() would throw.
  const int mask = sensor_mask.count(local_mode) ? sensor_mask.at(local_mode) : 0;
  int failed = 0;
  auto save = [&](bool ok, const std::string& path) {
    reportSave(ok, path);
    if (!ok) ++failed;
  };
  // A reading that is not finite would stay in the offsets until a restart: refused, the old
  // offset is kept.
  auto refused = [&](const double* values, size_t count, const std::string& path) {
    if (korva_imu::allFinite(values, count)) return false;
    log_manager->ROSERROR("Refused zero for " + path + ": not finite");
    ++failed;
    return true;
  };
  // The sensor's orientation now becomes its offset, in memory and in its file.
  auto zero = [&](std::mutex& data_mutex, Eigen::Quaterniond& offset, const KorvaIO::FloatVec4Response& now,
                  const std::string& path) {
    Eigen::Quaterniond q;
    {
      std::lock_guard<std::mutex> lock(data_mutex);
      // Checked on the copy, before offset is touched: one NaN among the four values leaves both
      // the offset and its file as they were. The path serves as the name in the error message.
      q = fromResponse(now);
      if (refused(q.coeffs().data(), 4, path)) return;
      offset = q;
    }
    save(korva_imu::saveQuaternionToFile(q, path), path);
  };
  if (mask & SENSOR_1_MASK) {
    zero(data_mutex_sensor_1, quaternion_offset_1, F4Response_sensor_1, quaternion_offset_1_file_path);
  }
  if (mask & SENSOR_2_MASK) {
    std::array<double, 3> e;
    Eigen::Quaterniond q;
    // finite stays false when the orientation was not read, so one flag decides whether the files
    // below are written. read is kept apart to give that case its own message.
    bool finite = false, read;
    {
      std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
      e = {F3Response_euler.x, F3Response_euler.y, F3Response_euler.z};
      q = fromResponse(F4Response_sensor_2);
      // A zero is the orientation now: one the sensor could not read is no zero, and the
      // offsets and their files stay as they were.
      read = bno_orientation_read;
      if (read)
        finite = !refused(e.data(), 3, euler_offset_file_path) &&
                 !refused(q.coeffs().data(), 4, quaternion_offset_2_file_path);
      // Euler angles and quaternion are accepted or refused together. They come from the same lock
      // period, so both offsets describe one moment; storing only one would leave the two zeros
      // disagreeing.
      if (finite) {
        euler_offset = e;
        quaternion_offset_2 = q;
      }
    }
    if (!read) {
      log_manager->ROSERROR("Zero of sensor 2 not taken: its orientation could not be read");
      ++failed;
    }
    if (finite) {
      save(korva_imu::saveEulerToFile(e, euler_offset_file_path), euler_offset_file_path);
      save(korva_imu::saveQuaternionToFile(q, quaternion_offset_2_file_path), quaternion_offset_2_file_path);
    }
  }
  if (mask & SENSOR_3_MASK) {
    zero(data_mutex_sensor_3, quaternion_offset_3, F4Response_sensor_3, quaternion_offset_3_file_path);
  }
  // Not tied to the mask: the fusion offset is renewed in each mode.
  zero(data_mutex_sensor_fusion, quaternion_offset_fusion, F4Response_sensor_fusion,
       quaternion_offset_fusion_file_path);
  // Raised after the offsets are in place. resetMadgwick clears it again and gives the filters a
  // fresh start orientation.
  reset_madgwick_trigger = true;
  return failed;
}

// Restarts the three fusion filters from sensor 2's present orientation. The flag is cleared
// first, so a request that arrives during the work stays set for another run. The quaternion is
// copied out and its lock released before the filters' mutexes are taken one by one, so two of
// them are not held together.
void IMUNode::resetMadgwick() {
  reset_madgwick_trigger = false;
  Eigen::Quaterniond q;
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
    q = fromResponse(F4Response_sensor_2);
  }
  // All zeros is no rotation and could not serve as a start value. The identity (1, 0, 0, 0) takes
  // its place, for instance while no reading has arrived.
  if (korva_imu::isZero(q)) q = Eigen::Quaterniond(1, 0, 0, 0);
  auto seed = [&q](mgos_imu_madgwick* f) {
    // A filter can be missing: those of sensors 1 and 3 are created only in mode 2 and only if the
    // sensor answered.
    if (f) {
      mgos_imu_madgwick_reset_default(f, static_cast<float>(q.w()), static_cast<float>(q.x()),
                                      static_cast<float>(q.y()), static_cast<float>(q.z()));
    }
  };
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_1);
    seed(_madgwick_filter_1);
  }
  {
    std::lock_guard<std::mutex> lock(data_mutex_sensor_3);
    seed(_madgwick_filter_3);
  }
  // The fusion filter is guarded by the io mutex, not by data_mutex_sensor_fusion, which covers
  // its offset and result in doZeroInternal.
  std::lock_guard<std::mutex> lock(data_mutex_io_fusion);
  seed(_madgwick_filter_fusion);
}

// Reads the calibration from sensor 2 and stores it where createSensors looks for it at the next
// start. The bytes are copied while data_mutex_io_2 is held and written after it is free, so a
// slow disk does not hold up reading the sensor.
void IMUNode::doCalibInternal() {
  std::vector<uint8_t> bytes;
  KorvaIO::VoidResponse response;
  bool read = false;
  {
    std::lock_guard<std::mutex> lock(data_mutex_io_2);
    if (Imu_BNO055) {
      read = Imu_BNO055->SaveCalibrationData(response);
      bytes = Imu_BNO055->calibration_data;
    }
  }
  // Never write what was not read: a good calibration file stays.
  if (!read || bytes.size() != KorvaIO::IMU::BNO055::kCalibrationSize) {
    log_manager->ROSERROR("Calibration not saved: the sensor's calibration could not be read: " + response.message);
    return;
  }
  reportSave(korva_imu::saveCalibToFile(bytes, calib_offset_file_path), calib_offset_file_path);
}

// Carries out what services, browser and reload have asked for, one job after another in a single
// thread, so two of these jobs do not overlap. The first look comes after 7 seconds and later ones
// about a second apart. A stop during the first wait ends the thread before any work is done.
void IMUNode::threadMain() {
  if (!pause(7000)) return;
  while (!stop_threads) {
    if (do_zero_operation) {
      // Three passes a second apart, each replacing the offsets of the pass before, so the last
      // accepted reading counts. The stop flag is tested before each pass.
      for (int i = 0; i < 3 && !stop_threads; ++i) {
        doZeroInternal();
        log_manager->ROSINFO("Do Zero Internal...");
        pause(1000);
      }
      // Cleared after the passes, so requests that arrive meanwhile are merged into this run.
      // data_ready follows even if readings were refused, so a start-up zero cannot hold it back
      // for good.
      do_zero_operation = false;
      data_ready = true;
    }
    if (do_pose_operation) {
      {
        // The integrated position and the one in the message are reset under one lock, so a reader
        // holding it does not see one at zero and the other still at its old value.
        std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
        dead_reckoning.position = {};
        RosMessage_sensor_2_pose.pose.position.x = 0.0;
        RosMessage_sensor_2_pose.pose.position.y = 0.0;
        RosMessage_sensor_2_pose.pose.position.z = 0.0;
      }
      do_pose_operation = false;
    }
    if (do_calib_operation) {
      doCalibInternal();
      do_calib_operation = false;
    }
    if (restart_requested) {
      // Cleared before the restart is tried, so one change of mode gives one attempt.
      restart_requested = false;
      resetNUV();
    }
    pause(1000);
  }
}

// ---------------------------------------------------------------- browser

void IMUNode::startWeb() {
  // The bridge receives stop_threads along with its settings, and stopThreads sets that flag
  // before it calls the bridge's shutdown.
  KorvaWebBridgeConfig config{web_port, "IMU", "imu", web_rate};
  // setParam may carry the parameter file text back (a few KiB today): room for it to grow.
  config.max_message_bytes = 64 << 10;
  bridge = std::make_shared<KorvaWebBridge>(config, stop_threads);
  // Builds one status message. The magnetic field is copied first under its own mutex, then the
  // sensor 2 data is read under data_mutex_sensor_2, then the mode under params_mutex. The locks
  // follow each other and do not overlap, so the builder cannot take part in a deadlock between
  // them.
  bridge->setStatusBuilder([this]() -> std::optional<std::string> {
    DeviceImuStatus s;
    s.set_name_space(name_space);
    s.set_frame_id(frame_id);
    s.set_imu_hz(static_cast<uint64_t>(ahrs_publish_rate.load()));
    s.set_mag_hz(static_cast<uint64_t>(imu_publish_rate));
    sensor_msgs::msg::MagneticField mag;
    {
      std::lock_guard<std::mutex> lock(data_mutex_sensor_2_mag);
      mag = RosMessage_sensor_2_mag;
    }
    {
      // What the sensor does not read now is not shown as if it did: a vector is left out, a
      // display value is NaN.
      using korva_imu::carries;
      // Taken once, so all fields of this message are judged by the same set of readings, even if
      // the sensor thread changes the set meanwhile.
      const unsigned read = bno_read_now;
      const float nan = std::numeric_limits<float>::quiet_NaN();
      auto shown = [&](unsigned reading, double value) { return read & reading ? static_cast<float>(value) : nan; };
      std::lock_guard<std::mutex> lock(data_mutex_sensor_2);
      const auto& imu = RosMessage_sensor_2;
      if (read & carries(korva_imu::kQuaternion)) {
        auto* o = s.mutable_orientation();
        o->set_x(static_cast<float>(imu.orientation.x));
        o->set_y(static_cast<float>(imu.orientation.y));
        o->set_z(static_cast<float>(imu.orientation.z));
        o->set_w(static_cast<float>(imu.orientation.w));
      }
      // This field carries display values, not a covariance: entries 0 to 2 are the magnetic
      // field, 3 to 5 the Euler angles and 6 to 8 zeros. The position gives an entry its meaning,
      // so a missing reading is sent as NaN instead of being left out.
      s.add_orientation_covariance(shown(carries(korva_imu::kMag), mag.magnetic_field.x));
      s.add_orientation_covariance(shown(carries(korva_imu::kMag), mag.magnetic_field.y));
      s.add_orientation_covariance(shown(carries(korva_imu::kMag), mag.magnetic_field.z));
      // The angle is shown relative to the stored zero: a reading of 95 with an offset of 90 gives
      // 5.
      s.add_orientation_covariance(shown(kEulerRead, F3Response_euler.x - euler_offset[0]));
      s.add_orientation_covariance(shown(kEulerRead, F3Response_euler.y - euler_offset[1]));
      s.add_orientation_covariance(shown(kEulerRead, F3Response_euler.z - euler_offset[2]));
      for (int i = 0; i < 3; ++i) s.add_orientation_covariance(0.0f);
      if (read & carries(korva_imu::kGyro)) {
        auto* av = s.mutable_angular_velocity();
        av->set_x(static_cast<float>(imu.angular_velocity.x));
        av->set_y(static_cast<float>(imu.angular_velocity.y));
        av->set_z(static_cast<float>(imu.angular_velocity.z));
      }
      if (read & carries(korva_imu::kAccel)) {
        auto* la = s.mutable_linear_acceleration();
        la->set_x(static_cast<float>(imu.linear_acceleration.x));
        la->set_y(static_cast<float>(imu.linear_acceleration.y));
        la->set_z(static_cast<float>(imu.linear_acceleration.z));
      }
      s.set_calib_sys(static_cast<uint64_t>(bno_calib_state[0]));
      s.set_calib_gyro(static_cast<uint64_t>(bno_calib_state[1]));
      s.set_calib_acc(static_cast<uint64_t>(bno_calib_state[2]));
      s.set_calib_mag(static_cast<uint64_t>(bno_calib_state[3]));
    }
    {
      std::lock_guard<std::mutex> lock(params_mutex);
      s.set_operation_mode(operation_mode);
    }
    s.set_interface_type(KorvaROS2Node::interface_type);
    s.set_component_type(device_type);
    // The parameter file this program uses, read now so the browser sees its latest values.
    if (params_requested.exchange(false)) s.set_ros_params(korva_imu::readWholeFile(launch_param_path));
    s.set_mag_is_active(mag_active ? 1 : 0);
    return KorvaWebEncode(s);
  });
  // The handlers raise the same flags as the services or set a parameter, and leave the work to
  // the threads that watch those flags. getParam only marks the request; the next status message
  // then carries the parameter text once, since exchange(false) clears the mark.
  bridge->setCommands(KorvaWebCommands<DeviceImuCommand>()
                          .on("setBias",
                              [](const DeviceImuCommand&) {
                                zero_bias_trigger_1 = true;
                                zero_bias_trigger_2 = true;
                                zero_bias_trigger_3 = true;
                              })
                          .on("setQuat", [](const DeviceImuCommand&) { do_zero_operation = true; })
                          .on("setMode",
                              [this](const DeviceImuCommand& c) {
                                const std::string requested = c.new_status().operation_mode();
                                std::cout << "IMU set mode request: " << requested << std::endl;
                                std::string current;
                                {
                                  std::lock_guard<std::mutex> lock(params_mutex);
                                  current = operation_mode;
                                }
                                // Called after the lock is released. readParams takes the same
                                // mutex, so a parameter change made while holding it could block a
                                // reload.
                                setMode(current, requested);
                              })
                          .on("getParam", [this](const DeviceImuCommand&) { params_requested = true; })
                          .on("setMag", [](const DeviceImuCommand&) {})
                          .on("setParam", [](const DeviceImuCommand&) {}));
  bridge->start();
  // Port 0 means the bridge is not listening. The browser is optional, so this is logged and the
  // node runs on.
  if (bridge->boundPort() == 0) {
    log_manager->ROSERROR("Korva Web Socket IMU GUI could not listen on port " + std::to_string(web_port) +
                          "; running without browser");
  }
}

// Changes the ROS 2 parameter and not operation_mode itself. The new value is picked up by
// readParams on a reload, which compares it with the old one and asks for the restart. current
// serves the log line only.
void IMUNode::setMode(const std::string& current, const std::string& requested) {
  std::cout << "set mode " << current << " to " << requested << std::endl;
  try {
    node->set_parameter(rclcpp::Parameter("operation_mode", requested));
  } catch (const std::exception&) {
    // A refused or failing set leaves the mode as it is.
  }
}

// ---------------------------------------------------------------- stop

void IMUNode::joinThread(RtHandle& handle, const std::string& name) {
  // Covers threads that were not started, such as fusion in mode 1, and threads already joined.
  // That makes a second stop from the destructor after shutdown() harmless.
  if (!handle.thread.joinable()) return;
  try {
    // Both paths join and wait as long as the body needs; finished only chooses the message. A
    // line saying "still running" without its follow-up therefore names the thread that holds up
    // the stop.
    if (handle.finished) {
      handle.thread.join();
      std::cout << "Thread joined successfully: " << name << std::endl;
      return;
    }
    std::cout << "Thread still running, attempting regular join: " << name << std::endl;
    handle.thread.join();
    std::cout << "Thread joined successfully after wait: " << name << std::endl;
  } catch (const std::system_error& e) {
    std::cerr << "Failed to join thread: " << name << " - " << e.what() << std::endl;
  }
}

// The flags come first, because the joins below wait for loops that watch them. The pointer tests
// are needed when a failed start comes here before the bridge or the main thread was made. Must
// run before publishers, filters or sensors are released.
void IMUNode::stopThreads() {
  stop_threads = true;
  local_thread_exited = true;
  if (bridge) bridge->shutdown();
  for (int i = 0; i < kRtThreads; ++i) joinThread(rt_threads[i], kRtThreadNames[i]);
  if (main_thread && main_thread->joinable()) main_thread->join();
}

// Empties the publisher slots through the same toggles that fill them. A thread still holding a
// copy would keep its publisher alive, so the callers stop the threads first. The feedback slot
// has no toggle and is emptied directly.
void IMUNode::releasePublishers() {
  toggleTF(false);
  toggleTwistPublisher(false);
  toggleTempPublisher(false);
  toggleMagPublisher(false);
  toggleLinACCPublisher(false);
  toggleFusePublisher(false);
  toggleAHRSPublisher(false);
  togglePosePublisher(false);
  toggleOdomPublisher(false);
  std::atomic_store(&publisher_ros2_feedback_io, Pub<std_msgs::msg::Float32MultiArray>{});
  srv_zero.reset();
  srv_bias.reset();
  srv_pose.reset();
  srv_calib.reset();
  srv_dump.reset();
}

// Goes through the addresses of the pointers, since the destroy function takes a pointer to the
// pointer. Filters that were not created are skipped. The fusion threads must have ended, as they
// work on these objects.
void IMUNode::destroyFusionFilters() {
  for (auto** f : {&_madgwick_filter_1, &_madgwick_filter_3, &_madgwick_filter_fusion}) {
    if (*f) mgos_imu_madgwick_destroy(f);
  }
}

void IMUNode::releaseSensors() {
  // A sensor's stop is mostly the chip's own waits, and each sensor has a descriptor of its own:
  // side by side, the stop lasts as long as the slowest one, not as all of them.
  std::vector<std::thread> stops;
  // The job refers to the member pointer itself, not to a copy, so reset() empties the node's own
  // pointer. An empty one is skipped, which covers absent sensors and a second call.
  auto stop = [&stops](auto& sensor) {
    if (!sensor) return;
    auto job = [&sensor] {
      sensor->Shutdown();
      sensor.reset();
    };
    try {
      stops.emplace_back(job);
    } catch (const std::system_error&) {
      // If the system cannot give another thread, the sensor is stopped right here: slower, but it
      // is not left running.
      job();
    }
  };
  stop(Imu_BMI270_1);
  stop(Imu_BNO055);
  stop(Imu_BMI270_2);
  // The jobs refer to members of the node, so they have to end before this method returns. A
  // std::thread destroyed while joinable would also end the program.
  for (auto& t : stops) t.join();
}

// The quiet form of the release, for the destructor and for a failed start. shutdown() takes the
// same three steps with a progress line after each, so a new resource belongs in one of the three
// and not here alone.
void IMUNode::releaseAll() {
  releasePublishers();
  destroyFusionFilters();
  releaseSensors();
}

void IMUNode::shutdown() {
  // exchange lets exactly one caller through, even if two arrive together. A later caller returns
  // at once and must not take that as a sign that the stop has finished.
  if (shut_down_.exchange(true)) return;
  // No reload may re-create what is released below.
  stopReloadThread();
  stopThreads();
  std::cout << "Threads down [OK]" << std::endl;

  releasePublishers();
  std::cout << "Topics down [OK]" << std::endl;

  destroyFusionFilters();
  std::cout << "Fusion system down [OK]" << std::endl;

  releaseSensors();
  std::cout << "Sensors down [OK]" << std::endl;

  // Comes last, after the publishers and services that belong to the ROS 2 context are gone.
  // pause() also watches rclcpp::ok(), but the threads using it were already joined through
  // stop_threads.
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  std::cout << "ROS down [OK]" << std::endl;
}
