// Construction, the start sequence, the device units, the ROS 2 services and the tool runner.
#include "MANNode.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <korva/hostio.hpp>

#include "ManagerRules.hpp"
#include "process.hpp"

namespace korva_manager {

namespace {

void dropCapability(__user_cap_data_struct (&data)[2], int cap) {
  // Out of the bounding set where we may (needs CAP_SETPCAP); out of every set of ours in any case.
  ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  const unsigned word = static_cast<unsigned>(cap) / 32, bit = 1u << (static_cast<unsigned>(cap) % 32);
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  data[word].inheritable &= ~bit;
}

// In the child, before exec: a network namespace of its own where we may make one (nothing it
// sends leaves it, its port 123 is its own), never again CAP_SYS_TIME or CAP_NET_BIND_SERVICE
// (no_new_privs: not even a root exec or file capabilities give them back). False when the
// capabilities could not be dropped; the tool is then not run.
bool sandbox() {
  ::unshare(CLONE_NEWNET);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  dropCapability(data, CAP_SYS_TIME);
  dropCapability(data, CAP_NET_BIND_SERVICE);
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ToolResult runProgram(const std::vector<std::string>& args, const std::string& input,
                      std::chrono::milliseconds limit, Isolation isolation) {
  ToolResult result;
  if (args.empty()) return result;
  // A tool acts under the board lock: it must not go on once the manager is gone (a partition
  // table rewritten while the next start already works on the board).
  TinyProcessLib::Config config;
  config.end_with_parent = true;
  auto out = [&result](const char* bytes, std::size_t n) { result.output.append(bytes, n); };
  auto err = [&result](const char* bytes, std::size_t n) {
    result.errors.append(bytes, n);
    std::cerr.write(bytes, static_cast<std::streamsize>(n));
  };
  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto sandboxed = [&argv] {
    if (sandbox()) ::execvp(argv[0], argv.data());
    ::_exit(127);
  };
  std::optional<TinyProcessLib::Process> child;
  if (isolation == Isolation::Sandboxed) child.emplace(std::function<void()>(sandboxed), out, err, true, config);
  else child.emplace(args, "", out, err, true, config);
  TinyProcessLib::Process& tool = *child;
  if (tool.get_id() <= 0) return result;
  if (!input.empty()) tool.write(input);
  tool.close_stdin();
  result.status = limit.count() > 0 ? tool.get_exit_status(limit, &result.killed) : tool.get_exit_status();
  return result;
}

}  // namespace korva_manager

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

}  // namespace

MANNode::MANNode(std::string config_dir, std::string node_name)
    : PendingUndo(config_dir), KorvaROS2Node(config_dir, node_name, "manager"), config_root_(config_dir) {
  loadManagerConfig();
  std::cout << "Manager Node after load config" << std::endl;

  parameter_manager->reload_callback = [this] { paramReload(); };
  // A stop while the parameters load ends the start: nothing of the board is touched then.
  if (!parameter_manager->loadParams()) throw std::runtime_error("Stopped while loading the parameters");
  if (parameter_manager->fileUnreadable()) declareBuiltInParams();
  std::cout << "Manager Node after load params" << std::endl;
  readParams();

  std::cout << "====== Config and Params =====" << std::endl
            << "c_name_space: " << name_space << std::endl
            << "c_frame_id: " << frame_id << std::endl
            << "c_mode: " << mode << std::endl
            << "p_frequency: " << p_frequency << std::endl
            << "p_enable_nuv_imu: " << p_enable_nuv_imu << std::endl
            << "p_enable_nuv_camera: " << p_enable_nuv_camera << std::endl
            << "p_enable_app: " << p_enable_app << std::endl
            << "p_enable_usb_watchdog_service: " << p_enable_usb_watchdog_service << std::endl
            << "p_usb_protocol: " << p_usb_protocol << std::endl
            << "==============================" << std::endl;

  {
    std::lock_guard<std::mutex> lock(board_lock);
    // Browser commands that arrive from now on wait for the start sequence.
    startWebServer();
    removeStaleTemporaries();
    for (const auto& [error, line] : undo_lines_) {
      if (error) log_manager->ROSERROR(line);
      else log_manager->ROSWARN(line);
    }
    if (undo_changed_ntp_) restartService("ntp");
    const std::string marker = korva::hostio::path(factory_reset_path);
    std::error_code ec;
    const bool reset = factoryResetRequested();
    // A reset discards a save still pending: replayed later, it would mix its values into the
    // factory ones.
    bool reset_written = !reset || discardPendingSave();
    if (!reset) finishInterruptedSave();
    init();

    bool normal = true;
    if (reset) {
      std::cout << "Factory Reset Mode" << std::endl;
      // The marker goes only once the reset is written: a power cut during its edits, or a file
      // that cannot be written, finds it again at the next start, and the reset is done again.
      const int failed_before = failed_writes_;
      resetConfigtoFactory();
      reset_written = reset_written && failed_writes_ == failed_before;
      if (!reset_written) {
        log_manager->ROSERROR("Factory reset not written whole (errors above): marker " + factory_reset_path +
                              " kept, no reboot; it is tried again at the next start");
      } else {
        const bool deleted = std::filesystem::remove(marker, ec) && !ec;
        std::cout << (deleted ? "File was successfully deleted: " : "File could not be deleted: ") << std::endl;
        if (deleted) {
          cmdReboot();
          normal = false;
        } else {
          // Rebooting now would find the marker again, and again: start normally instead.
          log_manager->ROSERROR("Factory reset marker " + factory_reset_path + " could not be deleted (" +
                                ec.message() + "): factory values applied, no reboot");
        }
      }
    }
    if (normal) {
      std::cout << "Normal Operation Mode" << std::endl;
      const std::string prefix = "korva/" + device_type + "/" + name_space + "/";
      using std::placeholders::_1;
      using std::placeholders::_2;
      reboot_service_ = node->create_service<std_srvs::srv::Trigger>(
          prefix + "reboot", std::bind(&MANNode::doReboot, this, _1, _2));
      restart_service_ = node->create_service<std_srvs::srv::Trigger>(
          prefix + "restartNUVServices", std::bind(&MANNode::doRestartServices, this, _1, _2));
      standby_service_ = node->create_service<std_srvs::srv::SetBool>(
          prefix + "standby", std::bind(&MANNode::doStandby, this, _1, _2));
      restartService("korva-nuv-system.service");
      restartServices();
      cmdSetNTP(true);
    }
  }
  log_manager->ROSINFO("NUV Manager Ready. NUV Version: " + version);
}

MANNode::~MANNode() {
  // No reload may run on a half-destroyed node; then the browser side goes.
  stopReloadThread();
  stop_threads = true;
  if (web_bridge) web_bridge->shutdown();
  reboot_service_.reset();
  restart_service_.reset();
  standby_service_.reset();
  web_bridge.reset();
}

void MANNode::declareBuiltInParams() {
  // Declared unchecked, as the file's entries are while they load.
  parameter_manager->loaded = false;
  parameter_manager->declareIntParamDynamically("frequency", "Passes per second (read and printed only)", p_frequency,
                                                1, 100);
  parameter_manager->declareBoolParamDynamically("enable_nuv_imu", "Run the IMU program on imu and camera boards",
                                                 p_enable_nuv_imu);
  parameter_manager->declareBoolParamDynamically("enable_nuv_camera", "Run the camera program on camera boards",
                                                 p_enable_nuv_camera);
  parameter_manager->declareBoolParamDynamically("enable_app", "Run the application loader on camera boards",
                                                 p_enable_app);
  parameter_manager->declareBoolParamDynamically("enable_usb_watchdog_service", "Run the USB watchdog",
                                                 p_enable_usb_watchdog_service);
  parameter_manager->declareStringParamDynamically(
      "usb_protocol", "USB gadget protocol, kept in the shared launch configuration", p_usb_protocol, "");
  parameter_manager->loaded = true;
  // Without a file the next start would fail to load one; a file kept in place is not written over.
  if (parameter_manager->saveParams()) {
    log_manager->ROSINFO("Parameter file " + launch_param_path + " written with the built-in defaults");
  }
}

bool MANNode::factoryResetRequested() {
  struct stat st {};
  const std::string marker = korva::hostio::path(factory_reset_path);
  if (::lstat(marker.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  const auto aside = korva::hostio::setAside(factory_reset_path);
  log_manager->ROSERROR("Factory reset marker " + factory_reset_path + " is not a file; " + aside.note +
                        "; no factory reset");
  return false;
}

void MANNode::readParams() {
  int frequency = p_frequency;
  if (node->get_parameter("frequency", frequency)) p_frequency = frequency;
  node->get_parameter("enable_nuv_imu", p_enable_nuv_imu);
  node->get_parameter("enable_nuv_camera", p_enable_nuv_camera);
  node->get_parameter("enable_app", p_enable_app);
  node->get_parameter("enable_usb_watchdog_service", p_enable_usb_watchdog_service);
  node->get_parameter("usb_protocol", p_usb_protocol);
}

void MANNode::init() {
  interface_name = detectInterfaceMode();
  cmdSetIPGateway(device_ip_gateway);
  readSystemValues();
  // The network files hold what is in effect, or what a save since the last boot recorded.
  // Only addresses: with none yet (network not up) there is nothing in the files to look for.
  ip_in_files.clear();
  mask_in_files.clear();
  if (korva_manager::isIPv4(current_ip)) ip_in_files.push_back(current_ip);
  if (korva_manager::isNetmask(current_ip_mask)) mask_in_files.push_back(current_ip_mask);
  if (korva_manager::isIPv4(device_ip) && device_ip != current_ip) ip_in_files.push_back(device_ip);
  if (korva_manager::isNetmask(device_ip_mask) && device_ip_mask != current_ip_mask) {
    mask_in_files.push_back(device_ip_mask);
  }
  overrideSystemConfigfromUserConfig();
  getSoftwareVersions();
  updateLoginBanner();
  cmdExpandSDCARD(false);
}

void MANNode::overrideSystemConfigfromUserConfig() {
  overrideDefaultFastDDSSetting();
  if (KorvaROS2Node::interface_type == "k4-max" && current_time_sync_mode == "PTP") {
    stopService("ntp");
    log_manager->ROSINFO("SetPTPServer");
    startService("korva-ptp.service");
  } else {
    const bool set = cmdSetIPNTPServer(current_ntp_server);
    log_manager->ROSINFO(std::string("SetNTPServer: ") + (set ? "1" : "0"));
  }
}

std::vector<std::string> MANNode::restartServices() {
  const korva_manager::Switches switches{p_enable_nuv_imu, p_enable_nuv_camera, p_enable_app,
                                         p_enable_usb_watchdog_service};
  const auto plan = korva_manager::restartPlan(device_type, switches);
  std::vector<std::string> failed;
  for (const auto& step : plan.steps) {
    const bool ok = step.verb == "restart" ? restartService(step.unit) : stopService(step.unit);
    if (!ok) failed.push_back(step.unit);
    if (step.wait_ms > 0) osMsSleep(step.wait_ms);
    if (!step.log.empty()) log_manager->ROSINFO(step.log);
  }
  if (!plan.closing.empty()) log_manager->ROSINFO(plan.closing);
  return failed;
}

korva_manager::ToolResult MANNode::runTool(const std::vector<std::string>& args, const std::string& input,
                                           std::chrono::milliseconds limit, korva_manager::Isolation isolation) {
  auto result = korva_manager::runProgram(args, input, limit, isolation);
  if (result.status == 127 || result.status < 0) {
    log_manager->ROSERROR("Tool could not be started: " + joined(args));
  } else if (result.killed && isolation == korva_manager::Isolation::Sandboxed) {
    // A sandboxed check runs a daemon that never ends by itself: its limit is its normal end.
    log_manager->ROSINFO("Check ran its " + std::to_string(limit.count()) + " ms and was ended: " + joined(args));
  } else if (result.killed) {
    log_manager->ROSERROR("Tool ended after " + std::to_string(limit.count()) + " ms: " + joined(args));
  }
  return result;
}

bool MANNode::systemctl(const std::string& verb, const std::string& unit) {
  const auto result = runTool({"systemctl", verb, unit});
  if (result.status == 0) return true;
  log_manager->ROSERROR("systemctl " + verb + " " + unit + " failed with status " + std::to_string(result.status) +
                        (result.errors.empty() ? "" : ": " + trim(result.errors)));
  return false;
}

bool MANNode::startService(const std::string& unit) { return systemctl("start", unit); }
bool MANNode::restartService(const std::string& unit) { return systemctl("restart", unit); }
bool MANNode::stopService(const std::string& unit) { return systemctl("stop", unit); }
bool MANNode::setService(const std::string& unit, bool run) { return run ? startService(unit) : stopService(unit); }

void MANNode::cmdReboot() { runTool({"reboot", "now"}); }

std::string MANNode::systemctlFailures(const std::vector<std::string>& units) const {
  return "systemctl failed for: " + joined(units);
}

void MANNode::doReboot(const std::shared_ptr<std_srvs::srv::Trigger::Request>,
                       std::shared_ptr<std_srvs::srv::Trigger::Response> response) {
  std::lock_guard<std::mutex> lock(board_lock);
  log_manager->ROSINFO("Received request to reboot");
  response->success = true;
  response->message = "Reboot done";
  cmdReboot();
}

void MANNode::doRestartServices(const std::shared_ptr<std_srvs::srv::Trigger::Request>,
                                std::shared_ptr<std_srvs::srv::Trigger::Response> response) {
  std::lock_guard<std::mutex> lock(board_lock);
  response->success = false;
  response->message = "";
  const auto failed = restartServices();
  response->success = failed.empty();
  response->message = failed.empty() ? "Restart done" : systemctlFailures(failed);
}

void MANNode::doStandby(const std::shared_ptr<std_srvs::srv::SetBool::Request> request,
                        std::shared_ptr<std_srvs::srv::SetBool::Response> response) {
  std::lock_guard<std::mutex> lock(board_lock);
  response->success = false;
  response->message = "";
  const bool run = !request->data;
  log_manager->ROSINFO("Received request to standby");
  std::vector<std::string> failed;
  if (const auto row = korva_manager::standbyRow(device_type)) {
    for (const auto& unit : row->units) {
      if (!setService(unit, run)) failed.push_back(unit);
    }
    log_manager->ROSINFO(row->log);
  }
  response->success = failed.empty();
  response->message = failed.empty() ? "standby done" : systemctlFailures(failed);
}

void MANNode::paramReload() {
  std::lock_guard<std::mutex> lock(board_lock);
  auto values = [this] {
    return std::make_tuple(p_frequency, p_enable_nuv_imu, p_enable_nuv_camera, p_enable_app,
                           p_enable_usb_watchdog_service, p_usb_protocol);
  };
  const auto before = values();
  readParams();
  // A set that was refused (and rolled back) or set what was there changed nothing: nothing to
  // write, no unit to restart.
  if (values() == before) {
    log_manager->ROSINFO("Parameter reload: no value changed, no unit restarted");
    return;
  }
  usb_protocol = p_usb_protocol;
  if (finishPendingUndo()) saveManagerConfig();
  else log_manager->ROSERROR("Launch configuration not written: a save that failed is not undone yet");
  restartServices();
}
