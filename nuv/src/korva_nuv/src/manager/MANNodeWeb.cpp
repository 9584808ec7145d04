// The configuration browser: every command frame gets exactly one status frame back.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <korva/hostio.hpp>

#include "MANNode.hpp"
#include "ManagerRules.hpp"

namespace fs = std::filesystem;

void MANNode::startWebServer() {
  KorvaWebBridgeConfig config;
  config.port = web_port;
  config.display_name = "Manager";
  config.connection_name = "manager";
  config.mode = KorvaWebMode::Reply;
  config.max_message_bytes = 64 << 10;  // the configuration form and its texts, with room to spare
  web_bridge = std::make_shared<KorvaWebBridge>(config, stop_threads);
  web_bridge->setRequestHandler([this](const char* data, std::size_t length) -> std::optional<std::string> {
    DeviceManagerCommand command;
    // A frame that is not a whole command acts on nothing and gets the empty reply.
    if (!KorvaWebDecode(data, length, command, "manager")) return std::string();
    DeviceManagerStatus reply;
    try {
      std::lock_guard<std::mutex> lock(board_lock);
      reply = processRequest(command);
    } catch (const std::exception& e) {
      log_manager->ROSERROR("Browser command " + command.command() + " failed: " + e.what());
      reply.Clear();
    }
    return KorvaWebEncode(reply);
  });
  web_bridge->start();
}

void MANNode::collectLogs(DeviceManagerStatus& reply) {
  std::error_code ec;
  for (fs::directory_iterator it(korva::hostio::path(log_folder), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".txt") continue;
    // Only a regular file of the folder itself: a link could hand the browser any file of the board.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    const std::string system_path = log_folder + it->path().filename().string();
    // Straight into the reply: a log of megabytes is not held twice.
    __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);
    std::istream in(&file);
    korva_manager::appendLogEntry(*reply.add_device_log(), system_path, in);
  }
}

DeviceManagerStatus MANNode::processRequest(const DeviceManagerCommand& command) {
  DeviceManagerStatus reply;
  const std::string& word = command.command();
  const DeviceManagerStatus& values = command.new_status();

  if (word == "LOG") {
    collectLogs(reply);
    reply.set_command_reply("LOGDONE");
  } else if (word == "STATUS") {
    reply.set_network_ip(current_ip);
    reply.set_network_ip_mask(current_ip_mask);
    reply.set_network_ip_gateway(current_ip_gateway);
    reply.set_network_ip_ntp_server(current_ntp_server);
    reply.set_ros2_domain_id(current_domain_id);
    reply.set_device_serial_number(serial_number);
    reply.set_device_swu_version(swu_version);
    reply.set_device_firmware_version(firmware_version);
    reply.set_device_type(device_type);
    reply.set_ros_frame_id(frame_id);
    reply.set_ros_name_space(name_space);
    reply.set_device_nuv_version(version);
    reply.set_dds_mode(current_dds_mode);
    reply.set_interface_type(KorvaROS2Node::interface_type);
    reply.set_ros2_distro(current_distro);
    reply.set_ros2_distro_list(distro_list);
    reply.set_time_sync_mode(current_time_sync_mode);
    reply.set_command_reply("STATUSDONE");
  } else if (word == "REBOOT") {
    cmdReboot();
    reply.set_command_reply("REBOOTDONE");
  } else if (word == "SAVECONFIG" || word == "SAVECONFIGREBOOT") {
    std::string time_sync = values.time_sync_mode();
    std::string distro = values.ros2_distro();
    std::cout << time_sync << std::endl;
    if (time_sync.empty()) time_sync = "NTP";
    if (distro.empty()) distro = "humble";
    const korva_manager::SaveValues save{values.network_ip(),    values.network_ip_mask(),
                                         values.network_ip_gateway(), values.network_ip_ntp_server(),
                                         values.ros_frame_id(),  values.ros_name_space(),
                                         values.ros2_domain_id(), values.dds_mode(),
                                         distro,                  time_sync};
    // The names go into every program's node, topic and service names: nothing is saved with
    // one that would keep a program from starting.
    if (auto problem = saveProblem(save)) {
      log_manager->ROSERROR(word + " refused: " + *problem);
      reply.set_command_reply(word + "FAILED");
      return reply;
    }
    if (!cmdSaveConfig(save)) {
      // Not rebooted either: the board would come up with a save that did not happen.
      reply.set_command_reply(word + "FAILED");
      return reply;
    }
    if (word == "SAVECONFIGREBOOT") cmdReboot();
    reply.set_command_reply(word + "DONE");
  } else if (word == "TIME") {
    if (!korva_manager::isTimeText(values.device_time())) {
      log_manager->ROSERROR("TIME refused: '" + values.device_time() + "' is not a date and time");
      reply.set_command_reply("TIMEFAILED");
      return reply;
    }
    const bool network_time_was_on = network_time_on;
    if (!cmdSetNTP(false)) {
      reply.set_command_reply("TIMEFAILED");
      return reply;
    }
    if (!cmdSetTime(values.device_time())) {
      if (network_time_was_on) cmdSetNTP(true);
      reply.set_command_reply("TIMEFAILED");
      return reply;
    }
    reply.set_command_reply("TIMEDONE");
  } else if (word == "RESYNC") {
    if (current_time_sync_mode == "NTP") restartService("ntp");
    else if (current_time_sync_mode == "PTP") restartService("korva-ptp.service");
  } else if (word == "WIZARD") {
    if (!cmdSetWizard(values.device_serial_number(), values.device_type())) {
      reply.set_command_reply("WIZARDFAILED");
      return reply;
    }
    osMsSleep(1000);
    if (!cmdExpandSDCARD(true)) {
      // A partition table half rewritten must not meet a reboot.
      log_manager->ROSERROR("WIZARD stopped: an fdisk step failed, no reboot");
      reply.set_command_reply("WIZARDFAILED");
      return reply;
    }
    osMsSleep(1000);
    cmdReboot();
    reply.set_command_reply("WIZARDDONE");
  } else if (word == "NUVRESET") {
    const auto failed = restartServices();
    if (!failed.empty()) log_manager->ROSERROR("NUVRESET: " + systemctlFailures(failed));
    reply.set_command_reply(failed.empty() ? "NUVRESETDONE" : "NUVRESETFAILED");
  } else if (word == "NUVPARAM") {
    reply.set_command_reply(cmdResetParamNUV() ? "NUVPARAMDONE" : "NUVPARAMFAILED");
  }
  return reply;
}

namespace {

// Every file and folder under folder, and folder itself, on the card: the exchange that puts
// it in place must not reach the card before what it holds.
bool syncTree(const std::string& folder, std::string* error) {
  auto sync = [error](const fs::path& entry, int flags) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (!synced) *error = "Unable to sync " + entry.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return synced;
  };
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::regular && !sync(it->path(), O_NONBLOCK)) return false;
    if (type == fs::file_type::directory && !sync(it->path(), O_DIRECTORY)) return false;
  }
  if (ec) {
    *error = "Unable to read " + folder + ": " + ec.message();
    return false;
  }
  return sync(folder, O_DIRECTORY);
}

void syncFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The folder to, with the entries of from copied over it, all or nothing: the copy is made in a
// temporary folder beside it, which then takes its place in one exchange. A kill at any point
// leaves the old folder or the new one, and at most a temporary that the next start removes.
// The former folder is left in *former (the temporary), to be removed or put back.
bool replaceFolderWithCopy(const std::string& from, const std::string& to, std::string* former, std::string* error) {
  std::string staging = korva::hostio::temporaryTemplate(to);
  if (::mkdtemp(staging.data()) == nullptr) {
    *error = "Unable to create a folder beside " + to;
    return false;
  }
  std::error_code ec;
  fs::copy(to, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) *error = "Unable to copy " + to + ": " + ec.message();
  const bool copied = !ec && KorvaCommon::copyFolder(from, staging, error) && syncTree(staging, error);
  if (copied && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    *error = "Unable to put the copy in place of " + to + ": " + std::strerror(errno);
  } else if (copied) {
    syncFolder(fs::path(to).parent_path().string());
    *former = staging;
    return true;
  }
  // The temporary holds the unfinished copy.
  fs::remove_all(staging, ec);
  return false;
}

}  // namespace

bool MANNode::cmdResetParamNUV() {
  log_manager->ROSINFO("Request for param reset");
  if (!korva_manager::isDeviceWord(device_type)) {
    log_manager->ROSERROR("Param reset refused: device type '" + device_type + "' names no folder");
    return false;
  }
  const std::string from = korva::hostio::path("/opt/korva/config/default/" + device_type);
  const std::string to = korva::hostio::path("/opt/korva/config/current/" + device_type);
  std::error_code ec;
  fs::create_directories(to, ec);
  std::cout << "mkdir result: " << (ec ? ec.message() : "") << std::endl;
  const bool created = !ec;
  std::string error, former;
  const bool copied = created && replaceFolderWithCopy(from, to, &former, &error);
  log_manager->ROSINFO(error);
  if (!created || !copied) {
    // The folder is as it was: the programs run on it already.
    log_manager->ROSERROR("Param reset failed: " + (created ? error : ec.message()) + "; no unit restarted");
    return false;
  }
  // The device program starts again on what was restored.
  const auto failed = restartServices();
  if (failed.empty()) {
    fs::remove_all(former, ec);
    return true;
  }
  // FAILED leaves the board as it was: the former folder goes back, and the units that did
  // restart on the factory one start again on it.
  const bool put_back = ::renameat2(AT_FDCWD, former.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
  if (put_back) syncFolder(fs::path(to).parent_path().string());
  const std::string back_error = put_back ? "" : std::strerror(errno);
  fs::remove_all(former, ec);
  if (!put_back) {
    log_manager->ROSERROR("Param reset: " + systemctlFailures(failed) + "; the factory folder stays in place (" +
                          back_error + ")");
    return false;
  }
  log_manager->ROSERROR("Param reset: " + systemctlFailures(failed) + "; the former folder is put back");
  restartServices();
  return false;
}
