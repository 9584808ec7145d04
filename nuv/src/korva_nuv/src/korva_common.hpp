#pragma once
// The program's log manager and the parameter manager that binds a YAML parameter file to the
// node's ROS 2 parameters.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rcl_interfaces/msg/set_parameters_result.hpp>
#include <rclcpp/rclcpp.hpp>

#include "korva_identity.hpp"
#include "korva_parameter.hpp"

namespace spdlog {
class logger;
}

namespace KorvaCommon {

// One per program: every message goes to the log file and, verbatim, to the node's ROS 2 logger.
class KorvaLogManager {
 public:
  KorvaLogManager(std::shared_ptr<rclcpp::Node> node, std::string path);

  void ROSDEBUG(std::string message);
  void ROSINFO(std::string message);
  void ROSWARN(std::string message);
  void ROSERROR(std::string message);

  std::shared_ptr<rclcpp::Node> node;
  int max_file_size = 5242880;
  int max_files = 1;
  std::string path;
  std::shared_ptr<spdlog::logger> logger;

 private:
  // severity: an RCUTILS_LOG_SEVERITY_ value.
  void log(int severity, const std::string& message);
};

// Name of the rotated backup beside a log file: nuv_srv.txt -> nuv_srv.1.txt.
std::string logBackupPath(const std::string& path);

// Copies every entry of the folder from whose name does not begin with "." or end with
// ".rejected" (a file set aside by korva::hostio::setAside) into the folder to
// (created with its parents when missing), folders with their whole content. Files of the same
// name are replaced, each written atomically with the source file's mode; entries that only to
// holds stay. Symbolic links are copied as links. Paths are host paths (korva::hostio::path).
// On failure (a missing source included) the rest is still copied, the reasons go to standard
// error and into *error, and the result is false.
bool copyFolder(const std::string& from, const std::string& to, std::string* error = nullptr);

// The owner's reload operation. Assigned like a std::function, possibly while the reload
// thread runs; an assignment waits for a call in progress.
class ReloadCallback {
 public:
  ReloadCallback& operator=(std::function<void()> fn);
  explicit operator bool() const;
  // Calls the function if one is set; returns whether it did.
  bool operator()();

 private:
  mutable std::recursive_mutex mutex_;
  std::function<void()> fn_;
};

class KorvaParameterManager {
 public:
  KorvaParameterManager(std::shared_ptr<rclcpp::Node> node, std::shared_ptr<KorvaLogManager> log_manager,
                        std::string path);
  ~KorvaParameterManager();
  KorvaParameterManager(const KorvaParameterManager&) = delete;
  KorvaParameterManager& operator=(const KorvaParameterManager&) = delete;

  // Declares one ROS 2 parameter per file entry; false when ROS 2 shut down while waiting.
  bool loadParams();
  // Writes every record's value back into the file; false (and an error line) when it cannot.
  bool saveParams();
  rcl_interfaces::msg::SetParametersResult ParametersCallback(const std::vector<rclcpp::Parameter>& parameters);
  void threadMain();
  int getNextFreeParamIndex();

  bool declareIntParamDynamically(const std::string& name, const std::string& description, int value, int min,
                                  int max);
  bool declareDoubleParamDynamically(const std::string& name, const std::string& description, double value,
                                     double min, double max);
  bool declareBoolParamDynamically(const std::string& name, const std::string& description, bool value);
  bool declareStringParamDynamically(const std::string& name, const std::string& description,
                                     const std::string& value, const std::string& options);

  // Whether loadParams found a file it could not read (set aside, or kept where it could not be):
  // nothing was declared from it, so the owner declares its built-in defaults if sets are to work.
  bool fileUnreadable() const { return file_unreadable_; }
  // The owner found the file unusable and could not set it aside: it is never written over, and a
  // set that would have to store a value is refused with that reason.
  void keepUnusableFile();

  // Ends the reload thread and waits for a reload in progress. A device class calls it first in
  // its destructor, so no reload runs on a half-destroyed object. Safe to call more than once.
  void stopReloadThread();

  const std::string version = "2";

  ReloadCallback reload_callback;
  std::shared_ptr<rclcpp::Node> node;
  std::shared_ptr<std::thread> reload_thread;
  std::atomic<bool> changed{false};
  std::atomic<bool> stop{false};
  std::shared_ptr<KorvaLogManager> log_manager;
  std::atomic<bool> loaded{false};
  YAML::Node params;
  std::string param_path;
  std::vector<std::unique_ptr<KorvaParameter>> records;
  std::shared_ptr<rclcpp::SyncParametersClient> parameters_client;
  std::shared_ptr<rclcpp::node_interfaces::OnSetParametersCallbackHandle> callback_handle;

 private:
  struct PendingChange {
    KorvaParameter* record;
    rclcpp::ParameterValue value;
    rclcpp::ParameterValue previous;
  };
  // Checks and stores; with save, also writes the file (and undoes the change if it cannot).
  rcl_interfaces::msg::SetParametersResult apply(const std::vector<rclcpp::Parameter>& parameters, bool save);
  // End of a set call: one file write for every change the call stored.
  rcl_interfaces::msg::SetParametersResult commit(const std::vector<rclcpp::Parameter>& committed);
  bool waitFor(std::chrono::milliseconds period);
  bool saveLocked(std::string* reason);
  void declareRecorded(KorvaParameter* record, const rclcpp::ParameterValue& value,
                       const rcl_interfaces::msg::ParameterDescriptor& descriptor);
  void dropRecord(KorvaParameter* record);
  void addEntry(YAML::Node entry);
  // Stores a run-time declared record, declares it on the node and appends its file entry.
  void declareDynamic(std::unique_ptr<KorvaParameter> record, const rclcpp::ParameterValue& value,
                      const rcl_interfaces::msg::ParameterDescriptor& descriptor, YAML::Node entry);

  std::shared_ptr<rclcpp::node_interfaces::OnParametersCommitCallbackHandle> commit_handle_;
  std::vector<PendingChange> pending_;  // stored by the set call under way, not yet written
  bool store_ = true;  // false when an unusable file could not be set aside: it is never written over
  std::atomic<bool> file_unreadable_{false};
  std::mutex mutex_;  // records, params and pending_; never held while calling into ROS 2
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
};

}  // namespace KorvaCommon
