#pragma once
// The manager: configures the board at each start (network, time, middleware profile, SD card),
// switches the device programs' units through systemctl, offers reboot, restart and standby
// services and answers the configuration browser on port 5400.
//
// Threads: the ROS 2 executor (services, parameter sets), the web thread (browser commands) and
// the parameter manager's reload thread. Every board operation runs whole under board_lock;
// the operations below it never take the lock themselves.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <std_srvs/srv/trigger.hpp>

#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "Main.pb.h"
#include "MANNodeFiles.hpp"
#include "MANNodeSettings.hpp"
#include "ManagerRules.hpp"

namespace korva_manager {

// What a system tool run gave back.
struct ToolResult {
  std::string output;  // standard output
  std::string errors;  // standard error (also passed on to ours)
  int status = -1;     // exit status; 127: could not be started; 128 + n: ended by signal n
  bool killed = false;  // ended by the time limit
  bool ok() const { return status == 0 && !killed; }
};

enum class Isolation {
  None,
  // Cannot set the clock or bind a privileged port, and in a network namespace of its own
  // where the manager may make one: a daemon run to check a file acts on nothing.
  Sandboxed,
};

// Runs args[0] (searched on PATH) with args, no shell, input on its standard input (closed
// after it), and reads its standard output to the end. A limit of zero waits as long as it runs.
ToolResult runProgram(const std::vector<std::string>& args, const std::string& input,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(0),
                      Isolation isolation = Isolation::None);

}  // namespace korva_manager

class MANNode : private korva_manager::PendingUndo, public korva_manager::BoardFiles, public KorvaROS2Node {
 public:
  MANNode(std::string config_dir, std::string node_name);
  ~MANNode() override;

  // ---- start-up and device services ----
  void init();
  void overrideSystemConfigfromUserConfig();
  // Returns the units whose systemctl call failed.
  std::vector<std::string> restartServices();
  bool startService(const std::string& unit);
  bool restartService(const std::string& unit);
  bool stopService(const std::string& unit);
  bool setService(const std::string& unit, bool run);
  void cmdReboot();
  // A save cut short by a kill or power cut is finished from its journal, when the journal is a
  // whole save that a browser save would take; any other journal is set aside unreplayed.
  void finishInterruptedSave();
  // The factory reset's first step; false when the journal is there and cannot be removed.
  bool discardPendingSave();
  void removeStaleTemporaries();
  void paramReload();
  void doReboot(const std::shared_ptr<std_srvs::srv::Trigger::Request> request,
                std::shared_ptr<std_srvs::srv::Trigger::Response> response);
  void doRestartServices(const std::shared_ptr<std_srvs::srv::Trigger::Request> request,
                         std::shared_ptr<std_srvs::srv::Trigger::Response> response);
  void doStandby(const std::shared_ptr<std_srvs::srv::SetBool::Request> request,
                 std::shared_ptr<std_srvs::srv::SetBool::Response> response);
  korva_manager::ToolResult runTool(const std::vector<std::string>& args, const std::string& input = "",
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(0),
                                    korva_manager::Isolation isolation = korva_manager::Isolation::None);

  // ---- identity and shared launch configuration ----
  bool cmdSetWizard(const std::string& serial_number, const std::string& type);
  void loadManagerConfig();
  bool saveManagerConfig();
  // The browser's save: journal, launch configuration, then the board. False, with nothing
  // changed, when anything of it cannot be written.
  bool cmdSaveConfig(const korva_manager::SaveValues& values);
  // Why a save with these values is refused before anything is written (a value not of its
  // kind, names that would make some program's ROS 2 names invalid), or nothing.
  std::optional<std::string> saveProblem(const korva_manager::SaveValues& values) const;

  // ---- network, time and middleware ----
  bool cmdReplaceIp(const std::string& old_text, const std::string& new_text, const std::string& file);
  bool cmdReplaceIPMask(const std::string& old_text, const std::string& new_text, const std::string& file);
  bool cmdReplaceTag(const std::string& old_text, const std::string& new_text, const std::string& file);
  std::string detectInterfaceMode();
  std::string cmdGetCurrentIP();
  std::string cmdGetCurrentIPMask();
  std::string cmdGetCurrentIPGateway();
  std::string cmdGetCurrentNTPServer();
  void getCurrentNetworkInformation();
  void updateUserROS2DistroList();
  std::string cmdGetROSDomainID();
  std::string cmdGetROSDDSType();
  void readSystemValues();
  void writeSystemValues(const std::string& ip, const std::string& mask, const std::string& gateway,
                         const std::string& ntp_server, const std::string& domain_id, const std::string& dds_mode,
                         const std::string& distro, const std::string& time_sync);
  void cmdSetIp(const std::string& ip);
  void cmdSetIPMask(const std::string& mask);
  void cmdSetIPGateway(const std::string& gateway);
  bool cmdSetIPNTPServer(const std::string& server);
  void cmdSetROSDomainID(const std::string& id);
  void cmdSetROSDDSType(const std::string& dds_mode);
  void overrideDefaultFastDDSSetting();
  void resetConfigtoFactory();
  bool cmdSetNTP(bool on);
  bool cmdSetTime(const std::string& time);
  void getSoftwareVersions();
  void updateLoginBanner();

  // ---- SD card and swap ----
  // False when an fdisk step of the wizard failed.
  bool cmdExpandSDCARD(bool wizard);
  void writeDiskStep(const std::string& step);
  std::string readDiskStep();
  bool cmdIsSwapOn();
  void cmdSetSwap();

  // ---- browser ----
  // Starts the web thread: listens on 0.0.0.0 port 5400 and answers each command frame.
  void startWebServer();
  DeviceManagerStatus processRequest(const DeviceManagerCommand& command);
  bool cmdResetParamNUV();

  // Parameters.
  int p_frequency = 1;
  bool p_enable_nuv_imu = true;
  bool p_enable_nuv_camera = true;
  bool p_enable_app = true;
  bool p_enable_usb_watchdog_service = true;
  std::string p_usb_protocol = "ECM";

  // Declared before the web members so that, should construction fail, the bridge (whose
  // handler takes the lock) goes first.
  std::mutex board_lock;

  // Web members.
  int web_port = 5400;
  std::shared_ptr<KorvaWebBridge> web_bridge;

  // Shared state, guarded by board_lock.
  std::string interface_name = "usb0";
  std::string device_ip, device_ip_mask, device_ip_gateway, ros2_dds_mode, ros2_domain_id, ros2_distro,
      time_sync_mode, usb_protocol;
  std::string current_ip, current_ip_mask, current_ip_gateway, current_ntp_server, current_dds_mode,
      current_domain_id, current_distro, distro_list, current_time_sync_mode;
  std::string firmware_version, swu_version;
  // What the network files may hold, likeliest first: the address and mask last written into
  // them, what is in effect, what the launch configuration records. An edit replaces the first
  // of them that a file holds, so a second save before the reboot still finds the first one's.
  std::vector<std::string> ip_in_files, mask_in_files;
  // Network time as last switched (on after each normal start).
  bool network_time_on = true;

  // How long the NTP daemon's check of a candidate runs; the daemon reads its file at once and
  // then runs on until it is ended.
  std::chrono::milliseconds ntp_check_limit{2000};

 private:
  void readParams();
  // After a parameter file that could not be read: the six parameters with their built-in
  // values, so sets work again (and, where the file may be written, a fresh file for later starts).
  void declareBuiltInParams();
  // Whether the factory-reset marker asks for a reset: only a regular file does. Anything else
  // at its path (a folder, a FIFO, a link) would be obeyed at every start, so it is set aside.
  bool factoryResetRequested();
  // Whole file by system path; false when it cannot be read.
  bool readText(const std::string& system_path, std::string& text);
  // Atomic replacement keeping mode and owner; a failure is logged at error level.
  bool writeText(const std::string& system_path, const std::string& text);
  bool editFile(const std::string& file, const std::string& old_text, const std::string& new_text, bool whole);
  // Replaces the first of candidates that the file holds by new_text; nothing when that is new_text.
  // False when the file is there and sets an address on an address line, yet holds neither
  // one of candidates nor new_text (or cannot be read): the edit found nothing to rewrite.
  bool replaceFirstHeld(const std::vector<std::string>& candidates, const std::string& new_text,
                        const std::string& file);
  // A save that failed and could not be undone whole is undone before anything else changes
  // the files its journal holds: a change written over them would go with it at the next start.
  // False while it still cannot be done.
  bool finishPendingUndo();
  // The launch configuration read again after files were put back under it.
  void reloadStoredSettings();
  // While a save or its replay writes: a network file without the address it should hold fails it.
  bool addresses_must_be_found_ = false;
  YAML::Node managerConfigTree(const korva_manager::SaveValues& values) const;
  bool writeManagerConfig(const YAML::Node& tree);
  // Stores and applies the values, as writeSystemValues; false when a board file could not be
  // written. *ntp_refused tells whether the NTP daemon rejected the new configuration.
  bool applySave(const korva_manager::SaveValues& values, bool* ntp_refused = nullptr);
  bool ntp_refused_ = false;  // set by cmdSetIPNTPServer when the daemon's check refuses
  korva_manager::SaveValues storedValues() const;
  // What a save may change, taken before it, to undo a save that could not be written whole.
  struct SaveSnapshot {
    korva_manager::SaveValues stored;
    std::string usb_protocol, gateway_in_effect;
    YAML::Node launch;
    std::vector<std::string> ip_in_files, mask_in_files;
    std::vector<std::pair<std::string, std::optional<std::string>>> files;  // system path, content (none: absent)
  };
  std::vector<std::string> saveFiles() const;
  SaveSnapshot takeSnapshot();
  // False when a file could not be put back.
  bool restoreSnapshot(const SaveSnapshot& snapshot);
  int failed_writes_ = 0;  // board files that could not be written
  std::string firstLine(const std::string& system_path);
  void collectLogs(DeviceManagerStatus& reply);
  bool runFdisk(const std::string& dialogue, std::string* output);
  bool systemctl(const std::string& verb, const std::string& unit);
  std::string systemctlFailures(const std::vector<std::string>& units) const;

  std::string config_root_;
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr reboot_service_;
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr restart_service_;
  rclcpp::Service<std_srvs::srv::SetBool>::SharedPtr standby_service_;
};
