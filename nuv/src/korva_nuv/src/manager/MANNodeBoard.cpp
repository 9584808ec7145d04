// The board's files and tools: identity and shared launch configuration, network, time and
// middleware settings, SD-card expansion and swap. All of it runs with board_lock held.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include <korva/hostio.hpp>

#include "MANNode.hpp"
#include "ManagerRules.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;
using korva::hostio::path;

// ---------------------------------------------------------------------------------------------
// Files

bool MANNode::readText(const std::string& system_path, std::string& text) {
  std::ifstream in(path(system_path), std::ios::binary);
  if (!in.is_open()) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool MANNode::writeText(const std::string& system_path, const std::string& text) {
  try {
    KorvaCommon::writeFileAtomically(path(system_path), text);
    return true;
  } catch (const std::exception& e) {
    log_manager->ROSERROR(std::string("Could not write ") + system_path + ": " + e.what());
    return false;
  }
}

std::string MANNode::firstLine(const std::string& system_path) {
  std::ifstream in(path(system_path));
  std::string line;
  if (!in.is_open()) {
    std::cerr << "Unable to open file: " << system_path << std::endl;
    return line;
  }
  std::getline(in, line);
  return line;
}

bool MANNode::editFile(const std::string& file, const std::string& old_text, const std::string& new_text,
                       bool whole) {
  if (old_text.empty()) return false;
  std::string text;
  if (!readText(file, text)) return false;
  int count = 0;
  const std::string edited = whole ? korva_manager::replaceWhole(text, old_text, new_text, &count)
                                   : korva_manager::replaceAll(text, old_text, new_text, &count);
  if (count == 0) return false;
  if (!writeText(file, edited)) return false;
  log_manager->ROSINFO("Edited " + file + ": " + old_text + " -> " + new_text);
  return true;
}

// Addresses and CIDR suffixes are replaced only where they stand whole.
bool MANNode::cmdReplaceIp(const std::string& old_text, const std::string& new_text, const std::string& file) {
  return editFile(file, old_text, new_text, true);
}

bool MANNode::cmdReplaceIPMask(const std::string& old_text, const std::string& new_text, const std::string& file) {
  return editFile(file, old_text, new_text, true);
}

bool MANNode::cmdReplaceTag(const std::string& old_text, const std::string& new_text, const std::string& file) {
  return editFile(file, old_text, new_text, false);
}

// ---------------------------------------------------------------------------------------------
// Identity and shared launch configuration

bool MANNode::cmdSetWizard(const std::string& serial, const std::string& type) {
  if (!korva_manager::isSerialText(serial)) {
    log_manager->ROSERROR("Wizard refused: the serial number holds a line break");
    return false;
  }
  if (!korva_manager::isDeviceWord(type)) {
    log_manager->ROSERROR("Wizard refused: the device type '" + type + "' is not a word of letters and digits");
    return false;
  }
  const std::string text = serial + "\n" + type + "\n";
  bool ok = writeText(hardware_path, text);
  ok = writeText(hardware_copy_path, text) && ok;
  return ok;
}

void MANNode::loadManagerConfig() {
  const YAML::Node& tree = launch_config;
  const YAML::Node settings = tree.IsMap() ? tree["node"] : YAML::Node();
  auto text = [&](const char* key, std::string& into) {
    try {
      if (settings.IsMap() && settings[key] && settings[key].IsScalar()) {
        into = settings[key].as<std::string>();
        return;
      }
    } catch (const std::exception&) {
    }
    into.clear();
    const std::string line = std::string("Launch configuration ") + launch_config_path + ": no text key node." +
                             key + ", taken as empty";
    std::cout << line << std::endl;
    log_manager->ROSWARN(line);
  };
  try {
    mode = settings["mode"].as<int>();
  } catch (const std::exception&) {
    const std::string line = "Launch configuration " + launch_config_path + ": no integer key node.mode, taken as 0";
    std::cout << line << std::endl;
    log_manager->ROSWARN(line);
    mode = 0;
  }
  text("ros2_dds_mode", ros2_dds_mode);
  text("ros2_domain_id", ros2_domain_id);
  text("device_ip", device_ip);
  text("device_ip_mask", device_ip_mask);
  text("device_ip_gateway", device_ip_gateway);
  text("ros2_distro", ros2_distro);
  text("time_sync_mode", time_sync_mode);
  text("usb_protocol", usb_protocol);
}

bool MANNode::saveManagerConfig() {
  YAML::Node settings = launch_config["node"];
  settings["device_ip"] = device_ip;
  settings["device_ip_mask"] = device_ip_mask;
  settings["device_ip_gateway"] = device_ip_gateway;
  settings["name_space"] = name_space;
  settings["frame_id"] = frame_id;
  settings["ros2_dds_mode"] = ros2_dds_mode;
  settings["ros2_domain_id"] = ros2_domain_id;
  settings["ros2_distro"] = ros2_distro;
  settings["time_sync_mode"] = time_sync_mode;
  settings["usb_protocol"] = usb_protocol;
  try {
    KorvaCommon::writeParamFileAtomically(path(launch_config_path), launch_config);
  } catch (const std::exception& e) {
    std::cout << "Could not save YAML config" << std::endl;
    log_manager->ROSERROR("Could not save " + launch_config_path + ": " + e.what());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading the values in effect

std::string MANNode::detectInterfaceMode() {
  const auto out = runTool({"ifconfig"}).output;
  const std::string name = out.find("eth0") != std::string::npos ? "eth0" : "br0";
  log_manager->ROSINFO("Network Interface: " + name);
  return name;
}

std::string MANNode::cmdGetCurrentIP() {
  log_manager->ROSINFO("Get current ip for : " + interface_name);
  std::string ip;
  if (interface_name == "eth0") {
    log_manager->ROSINFO("Command : ifconfig eth0");
    ip = korva_manager::fieldsOfLines(runTool({"ifconfig", "eth0"}).output, "inet ", 1);
  } else if (interface_name == "br0") {
    log_manager->ROSINFO("Command : ifconfig br0");
    ip = korva_manager::fieldsOfLines(runTool({"ifconfig", "br0"}).output, "netmask", 1, ':');
  }
  log_manager->ROSINFO("IP : " + ip);
  return ip;
}

std::string MANNode::cmdGetCurrentIPMask() {
  if (interface_name == "eth0") {
    return korva_manager::fieldsOfLines(runTool({"ifconfig", "eth0"}).output, "netmask", 3);
  }
  if (interface_name == "br0") {
    return korva_manager::fieldsOfLines(runTool({"ifconfig", "br0"}).output, "netmask", 3, ':');
  }
  return "";
}

std::string MANNode::cmdGetCurrentIPGateway() {
  return korva_manager::fieldsOfLines(runTool({"ip", "route"}).output, "default", 2);
}

std::string MANNode::cmdGetCurrentNTPServer() {
  std::string conf;
  std::optional<std::string> server;
  if (readText(ntp_conf_path, conf)) server = korva_manager::ntpServerOf(conf);
  if (!server) {
    std::cout << "No NTP server found in the configuration." << std::endl;
    log_manager->ROSINFO("NTP Server status : none , selecting default");
    return current_ip_gateway;
  }
  std::cout << "NTP server found: " << *server << std::endl;
  log_manager->ROSINFO("NTP Server status : " + *server);
  return *server;
}

void MANNode::getCurrentNetworkInformation() {
  current_ip = cmdGetCurrentIP();
  current_ip_mask = cmdGetCurrentIPMask();
  current_ip_gateway = cmdGetCurrentIPGateway();
  current_ntp_server = cmdGetCurrentNTPServer();
  log_manager->ROSINFO("Current NTP / PTP Server : " + current_ntp_server);
}

void MANNode::updateUserROS2DistroList() {
  distro_list.clear();
  std::error_code ec;
  const std::string folder = path(ros2_folder);
  if (!fs::is_directory(folder, ec)) {
    std::cerr << "Directory " << ros2_folder << " does not exist or is not a directory." << std::endl;
    return;
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) distro_list += it->path().filename().string() + " ";
  }
  if (!distro_list.empty()) distro_list.pop_back();
  log_manager->ROSINFO("Supported ROS 2 distro(s): " + distro_list);
}

namespace {
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  std::string text = value != nullptr ? value : "";
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}
}  // namespace

std::string MANNode::cmdGetROSDomainID() { return environmentValue("ROS_DOMAIN_ID"); }
std::string MANNode::cmdGetROSDDSType() { return environmentValue("RMW_IMPLEMENTATION"); }

void MANNode::readSystemValues() {
  getCurrentNetworkInformation();
  updateUserROS2DistroList();
  current_dds_mode = cmdGetROSDDSType();
  current_domain_id = cmdGetROSDomainID();
  current_distro = ros2_distro;
  if (time_sync_mode.empty()) time_sync_mode = "NTP";
  current_time_sync_mode = time_sync_mode;
}

void MANNode::getSoftwareVersions() {
  swu_version = firstLine(swu_version_path);
  firmware_version = firstLine(firmware_version_path);
}

void MANNode::updateLoginBanner() { cmdReplaceTag("###", firmware_version, motd_path); }

// ---------------------------------------------------------------------------------------------
// Applying new values

void MANNode::writeSystemValues(const std::string& ip, const std::string& mask, const std::string& gateway,
                                const std::string& ntp_server, const std::string& domain_id,
                                const std::string& dds_mode, const std::string& distro,
                                const std::string& time_sync) {
  device_ip = ip;
  device_ip_mask = mask;
  device_ip_gateway = gateway;
  ros2_domain_id = domain_id;
  ros2_distro = distro;
  ros2_dds_mode = dds_mode;
  time_sync_mode = time_sync;

  cmdSetIp(ip);
  cmdSetIPMask(mask);
  cmdSetIPGateway(gateway);
  cmdSetIPNTPServer(ntp_server);
  cmdSetROSDomainID(domain_id);
  cmdSetROSDDSType(dds_mode);
}

void MANNode::cmdSetIp(const std::string& ip) {
  log_manager->ROSINFO("Ip change request, new ip: " + ip);
  if (!korva_manager::isIPv4(ip)) {
    log_manager->ROSERROR("Ip change refused: '" + ip + "' is not an IPv4 address");
    return;
  }
  for (const auto* file : {&usb0_path, &usb_script_path, &usb_network_path, &fastdds_path}) {
    cmdReplaceIp(current_ip, ip, *file);
    osMsSleep(500);
  }
}

void MANNode::cmdSetIPMask(const std::string& mask) {
  log_manager->ROSINFO("Ip mask change request, new ip mask : " + mask);
  if (!korva_manager::isNetmask(mask)) {
    log_manager->ROSERROR("Ip mask change refused: '" + mask + "' is not a netmask");
    return;
  }
  cmdReplaceIPMask(current_ip_mask, mask, usb0_path);
  cmdReplaceIPMask(current_ip_mask, mask, usb_script_path);
  const std::string old_suffix = "/" + std::to_string(korva_manager::convertMaskToCIDR(current_ip_mask));
  const std::string new_suffix = "/" + std::to_string(korva_manager::convertMaskToCIDR(mask));
  log_manager->ROSINFO("Ip mask old CIDR is : " + old_suffix);
  log_manager->ROSINFO("Ip mask new CIDR is : " + new_suffix);
  if (korva_manager::isNetmask(current_ip_mask)) cmdReplaceIPMask(old_suffix, new_suffix, usb_network_path);
}

void MANNode::cmdSetIPGateway(const std::string& gateway) {
  log_manager->ROSINFO("New Gateway IP : " + gateway);
  if (!korva_manager::isIPv4(gateway)) {
    log_manager->ROSERROR("Gateway change refused: '" + gateway + "' is not an IPv4 address");
    return;
  }
  runTool({"ip", "route", "delete", "default"});
  runTool({"ip", "route", "add", "default", "via", gateway});
}

bool MANNode::cmdSetIPNTPServer(const std::string& server_text) {
  const auto b = server_text.find_first_not_of(" \t\r\n");
  const std::string server =
      b == std::string::npos ? "" : server_text.substr(b, server_text.find_last_not_of(" \t\r\n") - b + 1);
  if (!korva_manager::isNtpServer(server)) {
    log_manager->ROSERROR("NTP server refused: '" + server + "' is not an address or host name");
    return false;
  }
  std::string conf;
  if (!readText(ntp_conf_path, conf)) {
    std::cerr << "Error: Could not open " << ntp_conf_path << " for reading." << std::endl;
    return false;
  }
  if (!writeText(ntp_conf_path + ".bak", conf)) return false;
  const std::string candidate = korva_manager::ntpCandidate(conf, server);
  const std::string tmp = ntp_conf_path + ".tmp";
  try {
    KorvaCommon::writeFileAtomically(path(tmp), candidate);
  } catch (const std::exception&) {
    std::cerr << "Error: Could not open " << tmp << " for writing." << std::endl;
    return false;
  }
  const auto check = runTool({"ntpd", "-n", "-c", path(tmp)}, "", ntp_check_limit);
  if (check.status == 127 || check.status < 0 || check.killed || check.output.find("error") != std::string::npos) {
    std::cerr << "Error: New NTP configuration is invalid. Changes not applied." << std::endl;
    return false;
  }
  // Written in place of a move so the file keeps its mode and owner.
  if (!writeText(ntp_conf_path, candidate)) return false;
  std::error_code ec;
  fs::remove(path(tmp), ec);
  restartService("ntp");
  return true;
}

namespace {
// The script that the distribution in effect reads, or "" for another distribution.
std::string environmentScript(const MANNode& manager) {
  if (manager.current_distro == "humble") return manager.env_humble_path;
  if (manager.current_distro == "jazzy") return manager.env_jazzy_path;
  return "";
}
}  // namespace

void MANNode::cmdSetROSDomainID(const std::string& id) {
  if (!korva_manager::isDomainId(id)) {
    log_manager->ROSERROR("Domain id refused: '" + id + "' is not a number from 0 to 232");
    return;
  }
  const std::string script = environmentScript(*this);
  std::string text;
  if (script.empty() || !readText(script, text)) return;
  int count = 0;
  const std::string edited = korva_manager::replaceQuotedValue(text, "ROS_DOMAIN_ID", id, &count);
  if (count > 0 && edited != text && writeText(script, edited)) {
    log_manager->ROSINFO("Edited " + script + ": ROS_DOMAIN_ID=\"" + id + "\"");
  }
}

void MANNode::cmdSetROSDDSType(const std::string& dds_mode) {
  if (!korva_manager::isRmwName(dds_mode)) {
    log_manager->ROSERROR("RMW implementation refused: '" + dds_mode + "' is not a word of a-z, 0-9 and _");
    return;
  }
  const std::string script = environmentScript(*this);
  std::string text;
  if (script.empty() || !readText(script, text)) return;
  int count = 0;
  const std::string edited = korva_manager::replaceQuotedValue(text, "RMW_IMPLEMENTATION", dds_mode, &count);
  if (count > 0 && edited != text && writeText(script, edited)) {
    log_manager->ROSINFO("Edited " + script + ": RMW_IMPLEMENTATION=\"" + dds_mode + "\"");
  }
}

void MANNode::overrideDefaultFastDDSSetting() {
  const std::string element = "<address>" + current_ip + "</address>";
  cmdReplaceTag("<address>192.168.7.100</address>", element, fastdds_path);
  log_manager->ROSINFO("FastDDS new ip: " + element);
}

void MANNode::resetConfigtoFactory() {
  writeSystemValues("192.168.7.100", "255.255.255.0", "192.168.7.200", "192.168.7.200", "0", "rmw_fastrtps_cpp",
                    "humble", "NTP");
}

void MANNode::cmdSetNTP(bool on) { runTool({"timedatectl", "set-ntp", on ? "1" : "0"}); }

void MANNode::cmdSetTime(const std::string& time) { runTool({"timedatectl", "set-time", time}); }

// ---------------------------------------------------------------------------------------------
// SD card and swap

bool MANNode::runFdisk(const std::string& dialogue, std::string* output) {
  const auto result = runTool({"fdisk", path(sd_card)}, dialogue);
  if (output != nullptr) *output = result.output;
  if (result.status == 0) return true;
  log_manager->ROSERROR("fdisk " + sd_card + " failed with status " + std::to_string(result.status));
  return false;
}

void MANNode::cmdExpandSDCARD(bool wizard) {
  log_manager->ROSINFO(std::string("cmdExpandSDCARD wizard: ") + (wizard ? "1" : "0"));
  if (wizard) {
    std::string listing;
    if (!runFdisk("p\n", &listing)) return;
    const int sector = korva_manager::GetStartSector(listing);
    if (sector == -1) {
      log_manager->ROSERROR("Cant' read the start sector index of the sdcard, wizard aborted");
      return;
    }
    log_manager->ROSINFO("Sector: " + std::to_string(sector));
    if (!runFdisk("d\n6\nw\n", nullptr)) return;
    osMsSleep(2000);
    if (!runFdisk("n\np\n6\n" + std::to_string(sector) + "\n\n\nw\n", nullptr)) return;
    osMsSleep(2000);
    writeDiskStep("1");
    osMsSleep(1000);
    return;
  }
  const std::string step = readDiskStep();
  if (step == "1") {
    runTool({"resize2fs", path(sd_partition)});
    osMsSleep(2000);
    writeDiskStep("2");
    log_manager->ROSINFO("Expansion done");
  } else if (step == "2") {
    if (!cmdIsSwapOn()) {
      cmdSetSwap();
      log_manager->ROSINFO("New SWP partition loaded");
    }
  }
}

void MANNode::writeDiskStep(const std::string& step) {
  try {
    KorvaCommon::writeFileAtomically(path(disk_step_path), step + "\n");
  } catch (const std::exception& e) {
    std::cerr << "Unable to open file: " << disk_step_path << std::endl;
    log_manager->ROSERROR(std::string("Could not write ") + disk_step_path + ": " + e.what());
  }
}

std::string MANNode::readDiskStep() { return firstLine(disk_step_path); }

bool MANNode::cmdIsSwapOn() {
  const auto result = runTool({"swapon", "-s"});
  if (result.status == 127 || result.status < 0) {
    log_manager->ROSERROR("Read swap status failed");
    return false;
  }
  if (trim(result.output).empty()) {
    log_manager->ROSINFO("SWP not found");
    return false;
  }
  log_manager->ROSINFO("SWP found");
  return true;
}

void MANNode::cmdSetSwap() {
  auto failed = [this] { log_manager->ROSERROR("Adding swap file failed"); };
  auto started = [](const korva_manager::ToolResult& r) { return r.status != 127 && r.status >= 0; };
  if (!started(runTool({"fallocate", "-l", "1G", path(swap_file)}))) return failed();
  std::error_code ec;
  fs::permissions(path(swap_file), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return failed();
  if (!started(runTool({"mkswap", path(swap_file)}))) return failed();
  if (!started(runTool({"swapon", path(swap_file)}))) return failed();
  const std::string line = "/swapfile swap swap defaults 0 0";
  std::string table;
  std::error_code exists_ec;
  if (!readText(fstab_path, table) && fs::exists(path(fstab_path), exists_ec)) {
    log_manager->ROSERROR("Could not read " + fstab_path + ": swap line not added");
    return;
  }
  std::istringstream lines(table);
  for (std::string l; std::getline(lines, l);) {
    if (l == line) return;
  }
  if (!table.empty() && table.back() != '\n') table += "\n";
  writeText(fstab_path, table + line + "\n");
}
