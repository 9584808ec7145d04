/*
 * Publishes a V4L2 camera's frames and calibration to ROS 2 and turns the camera's controls into
 * node parameters. The constructor starts the web bridge and the capture thread, waits until the
 * camera opens, then builds the parameters from the camera (firstStart) or loads them from their
 * file (laterStart). From then on threadCamera loops over capturePass and, when the device is
 * lost, retryOpen; paramReload brings changed parameters to the camera. camera_lock guards the
 * device, the resolution and the publishers' creation, and the methods ending in Locked expect it
 * to be held already.
 */
#include "CAMNode.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <korva/hostio.hpp>

#include "Main.pb.h"

using KorvaIO::CAM::GenericV4L2;
using sensor_msgs::msg::CameraInfo;
using sensor_msgs::msg::CompressedImage;
using sensor_msgs::msg::Image;

// Returns the text unchanged when from is empty or not found. It maps a path in the current
// configuration to its factory twin: "/opt/korva/config/current/a" with "current" and "default"
// gives "/opt/korva/config/default/a".
std::string replaceFirst(const std::string& text, const std::string& from, const std::string& to) {
  const auto at = from.empty() ? std::string::npos : text.find(from);
  if (at == std::string::npos) return text;
  std::string out = text;
  out.replace(at, from.size(), to);
  return out;
}

// "White Balance, Auto (1)" becomes "white_balance_auto_1": commas and parentheses go, spaces turn
// into underscores, letters into lower case. declareControls and updateCameraParameters both find
// a control's parameter by this name, and the stored parameter file is keyed by it, so a changed
// rule would orphan stored values.
std::string sanitizeControlNameToParamName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ',' || c == '(' || c == ')') continue;
    // tolower is undefined for a negative char, hence the cast to unsigned char first.
    out += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

namespace korva_camera {

namespace {

// The numbers of a calibration list, which must hold exactly n of them.
template <size_t N>
bool readList(const YAML::Node& file, const char* key, std::array<double, N>& out) {
  // A missing key makes yaml-cpp throw instead of returning false here; readCalibration treats
  // both as an invalid file.
  const YAML::Node data = file[key]["data"];
  if (!data.IsSequence() || data.size() != N) return false;
  for (size_t i = 0; i < N; ++i) out[i] = data[i].as<double>();
  return true;
}

}  // namespace

// Stands in when there is no calibration file. The optical centre near (320, 235) belongs to an
// image of about 640x480.
void setBuiltInCalibration(CameraInfo& info) {
  info.distortion_model = "plumb_bob";
  info.d = {-0.428635, 0.167437, 0.001243, 0.004107, 0.0};
  info.k = {707.77113, 0.0, 320.29832, 0.0, 707.4252, 234.55468, 0.0, 0.0, 1.0};
  info.r = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  info.p = {638.07135, 0.0, 322.56451, 0.0, 0.0, 669.1073, 233.81019, 0.0, 0.0, 0.0, 1.0, 0.0};
}

// The lists are read into local arrays and copied to info only once all four have the right
// length, so info never ends up with a mix of file values and old ones. A missing file gets the
// built-in calibration; an unusable one gets an empty calibration, not the built-in one.
Calibration readCalibration(const std::string& host_path, CameraInfo& info) {
  try {
    const YAML::Node file = KorvaCommon::loadYamlFile(host_path);
    std::array<double, 5> d{};
    std::array<double, 9> k{}, r{};
    std::array<double, 12> p{};
    if (readList(file, "camera_matrix", k) && readList(file, "distortion_coefficients", d) &&
        readList(file, "rectification_matrix", r) && readList(file, "projection_matrix", p)) {
      info.distortion_model = "plumb_bob";
      info.d.assign(d.begin(), d.end());
      info.k = k;
      info.r = r;
      info.p = p;
      return Calibration::Found;
    }
  } catch (const YAML::BadFile&) {
    setBuiltInCalibration(info);
    return Calibration::Missing;
  } catch (const YAML::Exception&) {
    // Not YAML, not a file, or a list entry that is not a number: invalid like a wrong length.
  }
  // Empty coefficients and zero matrices mark the camera as uncalibrated for those who receive the
  // message.
  info.distortion_model.clear();
  info.d.clear();
  info.k = {};
  info.r = {};
  info.p = {};
  return Calibration::Invalid;
}

// Gives the pause after one capture pass. 30 Hz gives 33 ms (33.3 cut down) and 120 Hz gives 8 ms;
// a frequency of 0 gives 0, which threadCamera takes as no pause at all. A failed read waits 100
// ms whatever the frequency, so a broken camera is not polled in a tight loop.
int captureWaitMs(int frequency, bool read_ok) {
  if (!read_ok) return 100;
  if (frequency < 1) return 0;
  return static_cast<int>(1000.0 / frequency);
}

// Lists the sizes of either the MJPEG format or of the other formats together, as "WxH" joined by
// "|". The set removes a size that several formats share. The result is both the allowed list of
// the resolution parameter and, by its first entry, the default.
std::string resolutionList(const std::map<uint32_t, KorvaIO::CAM::ImageSizes>& sizes, bool compressed) {
  std::set<std::string> texts;
  for (const auto& [code, listed] : sizes) {
    if ((code == V4L2_PIX_FMT_MJPEG) != compressed) continue;
    // Stepwise and continuous lists end with the step; only their two end sizes are sizes.
    const size_t n = listed.first == KorvaIO::CAM::ImageSizeType::DISCRETE ? listed.second.size()
                                                                          : std::min<size_t>(2, listed.second.size());
    for (size_t i = 0; i < n; ++i) {
      texts.insert(std::to_string(listed.second[i].first) + "x" + std::to_string(listed.second[i].second));
    }
  }
  std::vector<std::pair<int, std::string>> ordered;
  for (const auto& t : texts) {
    const auto x = t.find('x');
    if (x != std::string::npos) ordered.emplace_back(std::stoi(t.substr(0, x)), t);
  }
  // Sorted by width as a number, then by text: as plain text "1280x720" would come before
  // "320x240", while here the order is 320x240, 640x480, 1280x720.
  std::sort(ordered.begin(), ordered.end());
  std::string out;
  for (const auto& [width, text] : ordered) out += (out.empty() ? "" : "|") + text;
  return out;
}

// Joins the menu's indices, not its names: entries 0, 1 and 3 give "0|1|3". Gaps in a menu are
// kept, which a minimum and maximum could not express.
std::string menuOptions(const KorvaIO::CAM::Control& control) {
  std::string out;
  for (const auto& [index, name] : control.menu) out += (out.empty() ? "" : "|") + std::to_string(index);
  return out;
}

}  // namespace korva_camera

namespace {

// The leading decimal digits of a menu parameter's text.
int menuIndex(const std::string& text) {
  // "3" and "3: name" both give 3, while "auto" throws. A number too large for int makes stoi
  // throw as well; updateCameraParameters catches either and goes on with the next control.
  size_t n = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
  if (n == 0) throw std::invalid_argument("no menu index in '" + text + "'");
  return std::stoi(text.substr(0, n));
}

// Splits the system clock's time since the epoch into whole seconds and the rest: 1500000000 ns
// becomes sec 1 and nanosec 500000000. The node's own clock is not asked, so simulated time has no
// effect on the stamps.
builtin_interfaces::msg::Time systemStamp() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  builtin_interfaces::msg::Time t;
  t.sec = static_cast<int32_t>(ns / 1000000000);
  t.nanosec = static_cast<uint32_t>(ns % 1000000000);
  return t;
}

}  // namespace

// Returns only after the camera has opened once; a stop signal during that wait, or a failure
// later on, leaves by an exception. configDir is copied to the base, not moved, because the body
// still builds paths from it.
CAMNode::CAMNode(std::string configDir, std::string programName)
    : KorvaROS2Node(configDir, std::move(programName), "camera") {
  launch_config_path = configDir + device_type + "/launch_config_camera.yaml";
  calib_config_path = configDir + device_type + "/ost.yaml";
  std::cout << "Config path " << launch_config_path << std::endl;
  std::cout << "Calib Config path " << calib_config_path << std::endl;

  launch_config = KorvaCommon::loadYamlFile(korva::hostio::path(launch_config_path));
  {
    const YAML::Node& config = launch_config;
    mode = config["node"]["mode"].as<int>();
    param_init = config["node"]["param_init"].as<int>();
  }
  if (parameter_manager) parameter_manager->reload_callback = [this] { paramReload(); };

  compressed_image = std::make_shared<CompressedImage>();
  raw_image = std::make_shared<Image>();
  setCameraCalibration();
  toggleQOS(publisher_qos);

  const std::string prefix = "korva/" + device_type + "/" + name_space;
  camera_info_publisher_ = node->create_publisher<CameraInfo>(prefix + "/image/camera_info", qos_profile_);

  // Threads run from here on, so whatever throws below has to pass through the catch block that
  // stops them.
  try {
    KorvaWebBridgeConfig web{web_port, "Camera", "camera", web_rate, 500, 1000};
    web.max_message_bytes = 4096;  // frames are ignored; a command is a word and a short status
    bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
    bridge_->setStatus<DeviceCameraStatus>([this] {
      DeviceCameraStatus status;
      status.set_frame_id(frame_id);
      status.set_name_space(name_space);
      // The status field is unsigned: without the lower bound a frequency of -1 would turn into a
      // huge number.
      status.set_cam_hz(static_cast<uint64_t>(std::max(0, frequency.load())));
      status.set_cam_p1(static_cast<float>(status_values[0]));
      status.set_cam_p2(static_cast<float>(status_values[1]));
      status.set_cam_p3(static_cast<float>(status_values[2]));
      status.set_cam_p4(static_cast<float>(status_values[3]));
      status.set_cam_p5(static_cast<float>(status_values[4]));
      return status;
    });
    bridge_->start();
    // The thread starts while the camera is still closed. A failed open does not make it retry
    // until retry_failed_opens_ is set, so the first open is left to the loop below.
    camera_thread_ = std::make_shared<std::thread>(&CAMNode::threadCamera, this);

    while (!camera_open) {
      // Once a spell: the open's failures are counted by its log.
      if (!open_log_.failing()) log_manager->ROSINFO("Try to open the camera...");
      // The 2 s between tries are slept in steps of 100 ms so that a stop signal is noticed soon.
      for (int slept = 0; slept < 2000; slept += 100) {
        if (!rclcpp::ok()) throw std::runtime_error("Stopped while waiting for the camera");
        osMsSleep(100);
      }
      startCamera();
    }
    // From now on nobody waits here for the camera, so a failed open has to be repeated by the
    // capture thread.
    retry_failed_opens_ = true;

    // 1 means the parameter file was written by an earlier start, 0 that it is still to be built.
    // With another value neither step runs.
    if (param_init == 1) {
      laterStart();
    } else if (param_init == 0) {
      firstStart();
    }

    {
      // Created only now because firstStart may still change the mode. The capture thread is
      // already running and tests these pointers under the same lock.
      std::lock_guard<std::mutex> lock(camera_lock);
      if (mode == 0) {
        compressed_publisher_ = node->create_publisher<CompressedImage>(prefix + "/image/compressed", qos_profile_);
      } else if (mode == 1) {
        raw_publisher_ = node->create_publisher<Image>(prefix + "/image", qos_profile_);
      }
    }

    // The camera was first opened before the parameters were known; opening it again makes the
    // stored or chosen resolution take effect.
    stopCamera();
    osMsSleep(500);
    startCamera();

    std::string qos;
    {
      std::lock_guard<std::mutex> lock(camera_lock);
      qos = publisher_qos;
    }
    std::cout << "====== Config and Basic Params =====" << std::endl;
    std::cout << "c_name_space: " << name_space << std::endl;
    std::cout << "c_frame_id: " << frame_id << std::endl;
    std::cout << "c_mode: " << mode << std::endl;
    std::cout << "p_frequency: " << frequency << std::endl;
    std::cout << "p_resolution: " << resolution << std::endl;
    std::cout << "p_publisher_qos" << qos << std::endl;
    std::cout << "==============================" << std::endl;
  } catch (...) {
    // No destructor runs for a node that was never built: stop what was started.
    stopAll();
    throw;
  }
  log_manager->ROSINFO("NUV Camera Ready. NUV Version: " + version);
}

CAMNode::~CAMNode() { stopAll(); }

// Serves both the destructor and a constructor that failed halfway, hence the null checks. The
// stop flag is set first, so the capture thread leaves its pause and its loop. The join happens
// without camera_lock held, because that thread takes the lock in its passes and would otherwise
// never finish.
void CAMNode::stopAll() {
  requestStop();
  stopCamera();
  if (bridge_) bridge_->shutdown();
  if (camera_thread_ && camera_thread_->joinable()) camera_thread_->join();
  // A device the stop above did not reach (a retry that opened it meanwhile).
  std::lock_guard<std::mutex> lock(camera_lock);
  camera_open = false;
  if (camera_handle) {
    KorvaIO::VoidResponse response;
    camera_handle->Stop(response);
  }
  camera_handle.reset();
  camera_device.reset();
}

void CAMNode::laterStart() {
  // A file lost or damaged after the first start (a full disk, a power cut) is built again from
  // the camera; failing here would fail every later start too.
  // A damaged entry refuses the whole file before anything is declared.
  std::string problem;
  bool loaded = false;
  try {
    // Read here only to judge the file before the parameter manager declares anything from it.
    const YAML::Node file = KorvaCommon::loadYamlFile(korva::hostio::path(launch_param_path));
    if (!file.IsMap() || file.size() == 0) {
      problem = "it holds no parameters";
    } else {
      log_manager->ROSINFO("Offline params loading...");
      loaded = parameter_manager->loadParams();
    }
  } catch (const YAML::Exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    // The file (or the link) found there is kept beside the one built now; one that cannot be
    // kept is not written over.
    const auto aside = korva::hostio::setAside(launch_param_path);
    const std::string kept = aside.note.empty() ? "" : aside.note + "; ";
    log_manager->ROSERROR("Camera parameter file " + launch_param_path + " unreadable (" + problem + "); " + kept +
                          (aside.kept ? "building it again" : "building the parameters without storing them"));
    firstStart(aside.kept);
    return;
  }
  // No problem was found in the file, yet the load did not finish: the start is given up, and the
  // constructor's catch block winds down what is running.
  if (!loaded) throw std::runtime_error("Stopped while loading the parameters");
  rclcpp::Parameter p;
  // When a parameter is absent from the file, get_parameter returns false and the member keeps its
  // value.
  if (node->get_parameter("frequency", p)) frequency = static_cast<int>(p.as_int());
  // The capture thread may read the resolution while it opens the camera, so these strings change
  // only under the lock; frequency is atomic and needs none.
  std::lock_guard<std::mutex> lock(camera_lock);
  if (node->get_parameter("topic_publisher_qos", p)) publisher_qos = p.as_string();
  if (node->get_parameter("resolution", p)) resolution = p.as_string();
}

// Builds the parameters from the camera itself: two fixed ones, then one per supported control and
// the resolution. With store false the set lives in memory only, which laterStart asks for when
// the damaged file could not be moved out of the way. The parameters stay in use even when saving
// fails.
void CAMNode::firstStart(bool store) {
  log_manager->ROSINFO("Online params loading with default...");
  if (!store) parameter_manager->keepUnusableFile();
  // 0 is allowed on purpose by the range: captureWaitMs then adds no pause between passes.
  parameter_manager->declareIntParamDynamically("frequency", "Camera publish rate [0,120]", 30, 0, 120);
  parameter_manager->declareStringParamDynamically("topic_publisher_qos", "QOS type for all publishers", "besteffort",
                                                   "besteffort|reliable");
  declareControls();

  // The launch configuration says the parameters are built only once their file is written.
  if (!store || !parameter_manager->saveParams()) {
    log_manager->ROSERROR("Camera parameters not saved; the next start builds them again");
    // A set is checked, and refused with the reason when it cannot be stored, as on later
    // starts; a file that could not be set aside is never written over.
    parameter_manager->loaded = true;
    return;
  }
  // From here on a set is validated, stored and reloaded as on later starts.
  parameter_manager->loaded = true;

  // Each folder's launch configuration says its parameters are built only once the parameter
  // file beside it is written: a power cut between the two must leave the flag unset. So the
  // factory copy (whose launch configuration still says unbuilt) comes first, then the flags.
  const std::string current = "/opt/korva/config/current/" + device_type;
  const std::string factory = "/opt/korva/config/default/" + device_type;
  std::error_code ec;
  // The error_code form reports a failure in ec instead of throwing, so a factory folder that
  // cannot be created does not end the start.
  std::filesystem::create_directories(korva::hostio::path(factory), ec);
  if (ec) log_manager->ROSERROR("Unable to create " + factory + ": " + ec.message());
  std::cout << "mkdir result: " << std::endl;
  std::string reason;
  if (!KorvaCommon::copyFolder(korva::hostio::path(current), korva::hostio::path(factory), &reason)) {
    log_manager->ROSERROR("Factory copy of " + current + " incomplete: " + reason);
  }
  std::cout << "default param result: " << std::endl;

  param_init = 1;
  launch_config["node"]["param_init"] = 1;
  // The factory folder is flagged only where its copy of the parameter file is whole.
  std::string stored, copied;
  // Both files are read back and compared as a whole. If either read fails or the contents differ,
  // the factory launch configuration is not rewritten and keeps saying unbuilt, so a start from it
  // builds the parameters anew.
  const bool factory_built =
      korva::hostio::readStartFile(launch_param_path, korva::hostio::kYamlFileLimit, stored) == 0 &&
      korva::hostio::readStartFile(replaceFirst(launch_param_path, "current", "default"),
                                   korva::hostio::kYamlFileLimit, copied) == 0 &&
      copied == stored;
  saveLaunchConfig(factory_built);
}

// Each path has its own try block: a failed write is logged and the other file is still written. A
// failure is not passed on, so the node runs with the parameters it has.
void CAMNode::saveLaunchConfig(bool factory_too) {
  // The factory path comes from the logical path: the board root may itself contain "current".
  std::vector<std::string> paths{launch_config_path};
  if (factory_too) paths.push_back(replaceFirst(launch_config_path, "current", "default"));
  for (const std::string& path : paths) {
    try {
      KorvaCommon::writeParamFileAtomically(korva::hostio::path(path), launch_config);
    } catch (const std::exception& e) {
      std::cout << "Could not save dynamic YAML config" << std::endl;
      log_manager->ROSERROR("Could not save dynamic YAML config " + path + ": " + e.what());
    }
  }
}

// The camera's lists are copied under the lock and the parameters declared without it, since
// paramReload takes the same lock. Integer controls keep the camera's own range, booleans become
// true or false, and a menu becomes a string limited to its indices.
void CAMNode::declareControls() {
  std::vector<KorvaIO::CAM::Control> controls;
  std::map<uint32_t, KorvaIO::CAM::ImageSizes> sizes;
  bool has_mjpg = false;
  {
    std::lock_guard<std::mutex> lock(camera_lock);
    controls = camera_handle->controls;
    sizes = camera_handle->image_sizes;
    for (const auto& f : camera_handle->image_formats) has_mjpg = has_mjpg || f.pixel_format == V4L2_PIX_FMT_MJPEG;
  }

  for (const auto& c : controls) {
    const std::string name = sanitizeControlNameToParamName(c.name);
    const std::string description = "Control: " + c.name;
    try {
      switch (c.type) {
        case V4L2_CTRL_TYPE_INTEGER:
          parameter_manager->declareIntParamDynamically(name, description, c.default_value, c.minimum, c.maximum);
          break;
        case V4L2_CTRL_TYPE_BOOLEAN:
          parameter_manager->declareBoolParamDynamically(name, description, c.default_value != 0);
          break;
        case V4L2_CTRL_TYPE_MENU:
          parameter_manager->declareStringParamDynamically(name, description, std::to_string(c.default_value),
                                                           korva_camera::menuOptions(c));
          break;
        default:
          std::cout << "Unsupported control type " << c.name << std::endl;
      }
    } catch (const std::exception& e) {
      // A control whose name ROS 2 refuses: the others still become parameters.
      log_manager->ROSERROR("No parameter for control " + c.name + ": " + e.what());
    }
  }

  // A camera offering MJPEG gets mode 0, the compressed topic; one without it gets mode 1, the raw
  // topic. The same choice decides which formats' sizes are listed below.
  const int chosen = has_mjpg ? 0 : 1;
  log_manager->ROSINFO(has_mjpg ? "Normal camera mode" : "Thermal camera mode");
  const std::string list = korva_camera::resolutionList(sizes, has_mjpg);
  // With a single size there is no "|", find gives npos and substr returns the whole text. An
  // empty list gives an empty text, replaced below by 320x240.
  const std::string first = list.substr(0, list.find('|'));
  std::string value;
  {
    std::lock_guard<std::mutex> lock(camera_lock);
    mode = chosen;
    resolution = first.empty() ? "320x240" : first;
    value = resolution;
  }
  parameter_manager->declareStringParamDynamically("resolution", "Camera resolution [" + list + "]", value, list);
}

// Applies changed parameters to the running node. A new resolution needs the device closed and
// opened again, because the size is handed over when the camera is initialised; the controls then
// follow from capturePass after its warm-up. With the resolution unchanged they are written at
// once.
void CAMNode::paramReload() {
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(camera_lock);
    previous = resolution;
  }
  rclcpp::Parameter p;
  std::string wanted = previous;
  if (node->get_parameter("resolution", p)) wanted = p.as_string();
  {
    std::lock_guard<std::mutex> lock(camera_lock);
    if (node->get_parameter("topic_publisher_qos", p)) publisher_qos = p.as_string();
    // The publishers keep the profile they were created with.
    toggleQOS(publisher_qos);
    resolution = wanted;
  }
  if (node->get_parameter("frequency", p)) frequency = static_cast<int>(p.as_int());

  if (wanted != previous) {
    // Both calls take camera_lock themselves, so it must not be held here.
    stopCamera();
    osMsSleep(500);
    startCamera();
  } else {
    std::lock_guard<std::mutex> lock(camera_lock);
    updateCameraParameters();
  }
}

// Accepts exactly one "x" between two positive numbers: "640x480" gives 640 and 480, while "640",
// "640x", "0x480" and "640x480x2" are refused. width and height are written only on success, so
// the caller's values survive a refusal.
bool CAMNode::splitResolution(const std::string& text, double& width, double& height) {
  const auto x = text.find('x');
  if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) {
    std::cerr << "Invalid input: " << text << std::endl;
    return false;
  }
  auto number = [](const std::string& part, double& out) {
    try {
      size_t used = 0;
      out = std::stod(part, &used);
      // stod stops at the first character it cannot use; comparing the used length refuses "480p",
      // which it would read as 480.
      return used == part.size() && out > 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  double w = 0, h = 0;
  if (!number(text.substr(0, x), w) || !number(text.substr(x + 1), h)) {
    std::cerr << "Invalid input: " << text << std::endl;
    return false;
  }
  width = w;
  height = h;
  return true;
}

void CAMNode::startCamera() {
  std::lock_guard<std::mutex> lock(camera_lock);
  // Taken before the attempt, so the 2 s in retryOpen count from its beginning even when opening
  // itself is slow.
  last_open_attempt_ = std::chrono::steady_clock::now();
  if (!openLocked()) reopen_wanted_ = retry_failed_opens_.load();
}

// The caller holds camera_lock. False means the camera did not answer and may be tried again; an
// exception means the launch configuration or the library offers no usable V4L2 camera.
bool CAMNode::openLocked() {
  const YAML::Node& config = launch_config;
  const YAML::Node sensor = config["sensor_1"];
  if (!sensor.IsMap() || !sensor["name"] || sensor["name"].as<std::string>() != "v4l") {
    throw std::runtime_error("CAMNode Init: device_name not given or not recognized.");
  }
  const int video_port = sensor["video_port"].as<int>();
  const auto pixel_format = static_cast<uint8_t>(sensor["format"].as<int>());
  const auto memory_mode = static_cast<uint8_t>(sensor["memory"].as<int>());

  // A device still held (a reopen racing a stop) goes first: never two opens of one camera.
  if (camera_handle) {
    KorvaIO::VoidResponse stopped;
    camera_handle->Stop(stopped);
  }
  camera_handle.reset();
  camera_device = KorvaIO::CAM::Factory().Create(KorvaIO::CAM::Devices::GenericV4L2);
  auto* device = dynamic_cast<GenericV4L2*>(camera_device.get());
  if (device == nullptr) throw std::runtime_error("CAMNode Init: no V4L2 camera in this build of the library.");

  auto cfg = KorvaIO::CAM::GenericV4L2_Config::Default();
  cfg.video_port = video_port;
  double width = 0, height = 0;
  // A malformed resolution does not keep the camera closed: it is opened at 640x480, while the
  // parameter's text stays as it was.
  if (!splitResolution(resolution, width, height)) {
    width = 640;
    height = 480;
    log_manager->ROSWARN("Resolution '" + resolution + "' is not WxH; opening the camera at 640x480");
  }
  if (!open_log_.failing()) std::cout << "Start with res" << width << "x" << height << std::endl;
  cfg.width = static_cast<int32_t>(static_cast<uint32_t>(width));
  cfg.height = static_cast<int32_t>(static_cast<uint32_t>(height));
  // Kept for the messages: capturePass fills in height, width and the raw row length from these.
  image_width = static_cast<uint32_t>(width);
  image_height = static_cast<uint32_t>(height);
  cfg.pixel_format = pixel_format;
  cfg.memory_mode = memory_mode;

  KorvaIO::VoidResponse response;
  // A camera unplugged for hours fails every 2 s: the spell is written, then counted.
  if (!device->Init(cfg, response)) {
    open_log_.failed("Can't open the camera, re-try... " + response.message);
    camera_device.reset();
    return false;
  }
  open_log_.succeeded();
  camera_handle = std::make_shared<GenericV4L2>(*device);
  // Starts the warm-up anew, so a reopened camera gets its controls written again.
  control_apply_count = 0;
  reopen_wanted_ = false;
  // Set after the handle is in place, because threadCamera tests this flag before it takes the
  // lock.
  camera_open = true;
  std::cout << "Camera is open! " << std::endl;
  return true;
}

void CAMNode::stopCamera() {
  // The exchange lets a single caller do the closing. Clearing the flag first also keeps the
  // capture thread from beginning new passes, and the wait below is spent without the lock so that
  // a running pass can finish.
  if (!camera_open.exchange(false)) return;
  std::cout << "Stop Camera" << std::endl;
  osMsSleep(500);
  std::lock_guard<std::mutex> lock(camera_lock);
  if (camera_open) return;  // reopened meanwhile; that open closed the old device
  if (camera_handle) {
    KorvaIO::VoidResponse response;
    if (!camera_handle->Stop(response)) log_manager->ROSERROR("Camera stop: " + response.message);
  }
  camera_handle.reset();
  camera_device.reset();
  std::cout << "Stop Camera Done" << std::endl;
}

// The lock is taken because capturePass publishes camera_info. Whatever the outcome, the node goes
// on: only the content of the published calibration differs.
void CAMNode::setCameraCalibration() {
  std::lock_guard<std::mutex> lock(camera_lock);
  switch (korva_camera::readCalibration(korva::hostio::path(calib_config_path), camera_info)) {
    case korva_camera::Calibration::Found:
      log_manager->ROSINFO("Calibration file found.");
      break;
    case korva_camera::Calibration::Invalid:
      log_manager->ROSINFO("Calibration file found.");
      log_manager->ROSERROR("Invalid calibration file. Skip.");
      break;
    case korva_camera::Calibration::Missing:
      log_manager->ROSERROR("Calibration file not found. Applying the default parameters.");
      break;
  }
}

// The caller holds camera_lock. Each control is compared with its parameter and written only where
// they differ, so repeated calls cause no needless writes. An error concerns one control; the loop
// goes on with the next.
void CAMNode::updateCameraParameters() {
  if (!camera_open || !camera_handle) return;
  for (const auto& c : camera_handle->controls) {
    const std::string name = sanitizeControlNameToParamName(c.name);
    if (c.inactive) {
      std::cout << "[INFO] Skipping inactive control: " << c.name << std::endl;
      continue;
    }
    try {
      switch (c.type) {
        case V4L2_CTRL_TYPE_INTEGER: {
          // A control whose name ROS 2 refused has no parameter, and asking for its value would
          // throw.
          if (!node->has_parameter(name)) break;
          const auto wanted = static_cast<int>(node->get_parameter(name).as_int());
          if (camera_handle->getControlValue(c.id) != wanted) {
            camera_handle->setControlValue(c.id, wanted);
            std::cout << "[APPLY] INT  " << c.name << " = " << wanted << std::endl;
          }
          break;
        }
        case V4L2_CTRL_TYPE_BOOLEAN: {
          if (!node->has_parameter(name)) break;
          const bool wanted = node->get_parameter(name).as_bool();
          if ((camera_handle->getControlValue(c.id) != 0) != wanted) {
            camera_handle->setControlValue(c.id, wanted ? 1 : 0);
            std::cout << "[APPLY] BOOL " << c.name << " = " << (wanted ? 1 : 0) << std::endl;
          }
          break;
        }
        case V4L2_CTRL_TYPE_MENU: {
          if (!node->has_parameter(name)) break;
          const std::string text = node->get_parameter(name).as_string();
          const int wanted = menuIndex(text);
          if (camera_handle->getControlValue(c.id) != wanted) {
            camera_handle->setControlValue(c.id, wanted);
            std::cout << "[APPLY] MENU " << c.name << " = " << text << std::endl;
          }
          break;
        }
        default:
          std::cout << "[SKIP] Unsupported control type for: " << c.name << std::endl;
      }
    } catch (const std::exception& e) {
      std::cerr << "[ERROR] Failed to apply control " << c.name << ": " << e.what() << std::endl;
    }
  }
}

// One read and publish under camera_lock. The result only chooses the pause: true the normal
// period, false the 100 ms of a failed read.
bool CAMNode::capturePass() {
  if (!camera_handle) return true;  // closed since the open check
  bool ok = false;
  // A camera that is open but not streaming counts as a failed read, so it is also closed and
  // reopened when this lasts.
  if (!camera_handle->getIsStarted()) {
    frame_response.message = "the camera is not streaming";
  } else if (camera_handle->ReadFrame(frame_response)) {
    ok = true;
  }
  // A read that succeeds without data publishes nothing, yet still ends a spell of failures.
  if (ok && !frame_response.value.empty()) {
    const auto stamp = systemStamp();
    // Swapping hands the frame to the message and the message's old buffer back to the
    // library, which refills it without allocating.
    if (mode == 0 && compressed_publisher_) {
      compressed_image->header.stamp = stamp;
      compressed_image->header.frame_id = frame_id;
      compressed_image->format = "jpeg";
      compressed_image->data.swap(frame_response.value);
      compressed_publisher_->publish(*compressed_image);
    } else if (mode == 1 && raw_publisher_) {
      raw_image->header.stamp = stamp;
      raw_image->header.frame_id = frame_id;
      raw_image->height = image_height;
      raw_image->width = image_width;
      raw_image->encoding = "yuv422";
      raw_image->is_bigendian = 0;
      // Two bytes per pixel in this encoding: a row of 640 pixels takes 1280 bytes.
      raw_image->step = 2 * image_width;
      raw_image->data.swap(frame_response.value);
      raw_publisher_->publish(*raw_image);
    }
    camera_info.header.stamp = stamp;
    camera_info.header.frame_id = frame_id;
    camera_info.height = image_height;
    camera_info.width = image_width;
    camera_info_publisher_->publish(camera_info);
  }
  if (ok) {
    read_log_.succeeded();
    reads_failing_ = false;
  } else {
    read_log_.failed("Error reading image: " + frame_response.message);
    if (goneLocked()) {
      closeGoneLocked();
      // Leaves before the control step below, since there is no device left to write to.
      return false;
    }
  }

  // Controls are written once per open, after a warm-up: the counter starts at 0 and passes 30 on
  // the 31st pass. -1 then switches the step off until the next open sets it back to 0.
  if (control_apply_count >= 0 && ++control_apply_count > 30) {
    control_apply_count = -1;
    log_manager->ROSINFO("Init camera params done");
    updateCameraParameters();
  }
  return ok;
}

// Needs camera_handle to be set. The first failure of a spell starts the clock and a good read in
// capturePass ends the spell, so failures at 0 and 0.9 s are borne and one at 1.0 s gives the
// camera up. A device the library reports as gone does not wait for that.
bool CAMNode::goneLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (!reads_failing_) {
    reads_failing_ = true;
    failing_since_ = now;
  }
  return camera_handle->DeviceGone() || now - failing_since_ >= std::chrono::seconds(1);
}

void CAMNode::closeGoneLocked() {
  log_manager->ROSERROR("Camera gone (" + frame_response.message + "), opening it again");
  // Sends threadCamera into its reopening branch on the next round.
  camera_open = false;
  // A descriptor whose device went away refuses to end the stream; letting go of the device
  // releases its buffers and descriptor all the same.
  KorvaIO::VoidResponse stopped;
  camera_handle->Stop(stopped);
  camera_handle.reset();
  camera_device.reset();
  // Without this the reopened camera would inherit the old spell, and its first failed read could
  // close it again.
  reads_failing_ = false;
  // Opened again as at start: at once, then every 2 s until it answers.
  last_open_attempt_ = {};
  reopen_wanted_ = true;
}

void CAMNode::retryOpen() {
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard<std::mutex> lock(camera_lock);
    // Copied so that the lock is free again before startCamera takes it.
    last = last_open_attempt_;
  }
  // Returns instead of sleeping; the capture loop asks again about every 100 ms and stays quick to
  // stop.
  if (std::chrono::steady_clock::now() - last < std::chrono::seconds(2)) return;
  if (!open_log_.failing()) log_manager->ROSINFO("Try to open the camera...");
  try {
    startCamera();
  } catch (const std::exception& e) {
    log_manager->ROSERROR(std::string("Camera open failed: ") + e.what());
  }
}

// Body of the capture thread. camera_open is read without the lock, so a pass may find the device
// already closed; capturePass checks the handle again. The lock is released before each pause,
// which gives paramReload and stopCamera their turn.
void CAMNode::threadCamera() {
  if (!pause(1000)) return;
  while (!stop_threads) {
    int wait_ms = 100;
    if (camera_open) {
      bool ok;
      {
        std::lock_guard<std::mutex> lock(camera_lock);
        ok = capturePass();
      }
      wait_ms = korva_camera::captureWaitMs(frequency, ok);
    } else {
      {
        std::lock_guard<std::mutex> lock(camera_lock);
        control_apply_count = 0;
      }
      if (reopen_wanted_) retryOpen();
    }
    // With a wait of 0 the loop goes straight on and relies on its own condition to see the stop;
    // otherwise pause() returns false as soon as the node is stopping.
    if (wait_ms > 0 && !pause(wait_ms)) return;
  }
}

