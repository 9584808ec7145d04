// The board itself: its identity (the wizard), the network, time and middleware values in
// effect and how new ones are applied, and the factory values. All of it runs with board_lock held.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <korva/hostio.hpp>

#include "MANNode.hpp"
#include "MANNodeFiles.hpp"
#include "ManagerRules.hpp"
#include "korva_identity.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;
using korva::hostio::path;
using korva_manager::putInPlace;
using korva_manager::stageBeside;
using korva_manager::Staged;

// ---------------------------------------------------------------------------------------------
// Identity

bool MANNode::cmdSetWizard(const std::string& serial, const std::string& type) {
  if (!korva_manager::isSerialText(serial)) {
    log_manager->ROSERROR("Wizard refused: the serial number holds a line break");
    return false;
  }
  if (!korva_manager::isDeviceWord(type)) {
    log_manager->ROSERROR("Wizard refused: the device type '" + type + "' is not a word of letters and digits");
    return false;
  }
  // Every program reads the type in lower case and builds its ROS 2 names from it and the name
  // space: a type that makes one of them invalid would keep the board from starting.
  std::string lower = type;
  KorvaCommon::KorvaSystemInterface("SDCARD").toLowerCase(lower);
  std::string stored = name_space;
  const YAML::Node settings = launch_config.IsMap() ? launch_config["node"] : YAML::Node();
  if (settings.IsMap() && settings["name_space"] && settings["name_space"].IsScalar()) {
    stored = settings["name_space"].Scalar();
  }
  if (auto problem = KorvaCommon::nameSpaceProblem(KorvaCommon::defaultNameSpace(stored, lower, serial_number), lower)) {
    log_manager->ROSERROR("Wizard refused: the device type '" + type + "' with the name space '" + stored + "': " +
                          *problem);
    return false;
  }
  const std::string text = serial + "\n" + type + "\n";
  // The next start reads the identity within the bound of identity files: a larger one would
  // leave the board without a type.
  if (text.size() > korva::hostio::kSmallFileLimit) {
    log_manager->ROSERROR("Wizard refused: the identity would take " + std::to_string(text.size()) +
                          " bytes, more than the " + std::to_string(korva::hostio::kSmallFileLimit) +
                          " a start reads");
    return false;
  }
  // Both files or neither: each is written whole beside its name, then both are put in place.
  // The copy goes first, so the file the programs read changes last.
  std::vector<Staged> staged;
  std::string problem;
  for (const auto* file : {&hardware_copy_path, &hardware_path}) {
    auto one = stageBeside(path(*file), text, *file, &problem);
    if (!one) break;
    staged.push_back(*one);
  }
  if (problem.empty()) problem = putInPlace(staged);
  for (const auto& one : staged) ::unlink(one.temporary.c_str());  // what was replaced, or an unused copy
  if (!problem.empty()) {
    log_manager->ROSERROR("Wizard not written: " + problem + "; the identity files are as they were");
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
    if (!replaceFirstHeld(ip_in_files, ip, *file) && addresses_must_be_found_) {
      // Left as it is, the file would keep an address the save did not set, and the save
      // would still be answered as done.
      std::string looked_for;
      for (const auto& held : ip_in_files) looked_for += (looked_for.empty() ? "" : ", ") + held;
      log_manager->ROSERROR("Could not change " + *file + ": its address line holds none of the addresses it " +
                            "should (" + looked_for + ")");
      ++failed_writes_;
    }
    osMsSleep(500);
  }
  korva_manager::putFirst(ip_in_files, ip);
}

void MANNode::cmdSetIPMask(const std::string& mask) {
  log_manager->ROSINFO("Ip mask change request, new ip mask : " + mask);
  if (!korva_manager::isNetmask(mask)) {
    log_manager->ROSERROR("Ip mask change refused: '" + mask + "' is not a netmask");
    return;
  }
  // As for the address: a file whose netmask line holds a mask the save does not know keeps it,
  // and the save is not done.
  auto replaced = [this](const std::vector<std::string>& held, const std::string& value, const std::string& file) {
    if (replaceFirstHeld(held, value, file) || !addresses_must_be_found_) return;
    std::string looked_for;
    for (const auto& one : held) looked_for += (looked_for.empty() ? "" : ", ") + one;
    log_manager->ROSERROR("Could not change " + file + ": its netmask holds none of the masks it should (" +
                          looked_for + ")");
    ++failed_writes_;
  };
  replaced(mask_in_files, mask, usb0_path);
  replaced(mask_in_files, mask, usb_script_path);
  auto suffix = [](const std::string& m) { return "/" + std::to_string(korva_manager::convertMaskToCIDR(m)); };
  std::vector<std::string> old_suffixes;
  for (const auto& held : mask_in_files) {
    if (korva_manager::isNetmask(held)) old_suffixes.push_back(suffix(held));
  }
  const std::string new_suffix = suffix(mask);
  log_manager->ROSINFO("Ip mask old CIDR is : " + (old_suffixes.empty() ? suffix("") : old_suffixes.front()));
  log_manager->ROSINFO("Ip mask new CIDR is : " + new_suffix);
  replaced(old_suffixes, new_suffix, usb_network_path);
  korva_manager::putFirst(mask_in_files, mask);
}

void MANNode::cmdSetIPGateway(const std::string& gateway) {
  log_manager->ROSINFO("New Gateway IP : " + gateway);
  if (gateway.empty()) {
    // A board without a gateway is a normal one: its routes are left as they are.
    log_manager->ROSINFO("No gateway: the default route is left as it is");
    return;
  }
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
  std::string conf, reason;
  // At start the value in effect was read from it just before, and that told why it cannot be.
  if (korva_manager::readBoardFile(ntp_conf_path, conf, &reason) != 0) {
    std::cerr << "Error: Could not open " << ntp_conf_path << " for reading." << std::endl;
    // A save that names a server and cannot write it is not done.
    if (addresses_must_be_found_ && !server.empty()) {
      log_manager->ROSERROR("Could not change " + reason);
      ++failed_writes_;
    }
    return false;
  }
  const std::string candidate = korva_manager::ntpCandidate(conf, server);
  // The file in use already says this: nothing to check, write or restart.
  if (candidate == conf) return true;
  if (!writeText(ntp_conf_path + ".bak", conf)) return false;
  const std::string tmp = ntp_conf_path + ".tmp";
  try {
    KorvaCommon::writeFileAtomically(path(tmp), candidate);
  } catch (const std::exception& e) {
    std::cerr << "Error: Could not open " << tmp << " for writing." << std::endl;
    log_manager->ROSERROR("Could not write " + tmp + ": " + e.what());
    ++failed_writes_;
    return false;
  }
  // Debian's ntpd (ntpsec) does not end by itself, with -n or without: it reads the file, then
  // runs as the daemon. The time limit ends the check, and the output decides: its
  // configuration errors come on standard error, as "CONFIG: ... syntax error". It runs beside
  // the board's own daemon, so it may neither set the clock nor take the NTP port.
  const auto check = runTool({"ntpd", "-n", "-c", path(tmp)}, "", ntp_check_limit, korva_manager::Isolation::Sandboxed);
  if (check.status == 127 || check.status < 0 || check.output.find("error") != std::string::npos ||
      korva_manager::ntpConfigError(check.errors)) {
    std::cerr << "Error: New NTP configuration is invalid. Changes not applied." << std::endl;
    ntp_refused_ = true;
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
  if (count == 0 && addresses_must_be_found_) {
    // The units would not take the save's value: it is not done.
    log_manager->ROSERROR("Could not change " + script + ": it sets no ROS_DOMAIN_ID");
    ++failed_writes_;
  }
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
  if (count == 0 && addresses_must_be_found_) {
    // The units would not take the save's value: it is not done.
    log_manager->ROSERROR("Could not change " + script + ": it sets no RMW_IMPLEMENTATION");
    ++failed_writes_;
  }
  if (count > 0 && edited != text && writeText(script, edited)) {
    log_manager->ROSINFO("Edited " + script + ": RMW_IMPLEMENTATION=\"" + dds_mode + "\"");
  }
}

void MANNode::overrideDefaultFastDDSSetting() {
  // Before the interface has its address there is nothing to write: an empty element would stay
  // (the factory one it replaced is gone), so the profile waits for a start that knows it.
  if (!korva_manager::isIPv4(current_ip)) {
    log_manager->ROSWARN("FastDDS profile left as it is: the interface has no address yet ('" + current_ip + "')");
    return;
  }
  // One read first: a profile that cannot be read is told once, and left alone.
  std::string profile;
  if (!readText(fastdds_path, profile)) return;
  const std::string element = "<address>" + current_ip + "</address>";
  cmdReplaceTag("<address>192.168.7.100</address>", element, fastdds_path);
  // What a start before the network emptied in earlier versions is mended the same way.
  cmdReplaceTag("<address></address>", element, fastdds_path);
  log_manager->ROSINFO("FastDDS new ip: " + element);
}

void MANNode::resetConfigtoFactory() {
  writeSystemValues("192.168.7.100", "255.255.255.0", "192.168.7.200", "192.168.7.200", "0", "rmw_fastrtps_cpp",
                    "humble", "NTP");
}

bool MANNode::cmdSetNTP(bool on) {
  const std::vector<std::string> args = {"timedatectl", "set-ntp", on ? "1" : "0"};
  const auto result = runTool(args);
  if (!result.ok()) {
    log_manager->ROSERROR(korva_manager::failureLine(args, result.status, result.output, result.errors));
    return false;
  }
  network_time_on = on;
  return true;
}

bool MANNode::cmdSetTime(const std::string& time) {
  const std::vector<std::string> args = {"timedatectl", "set-time", time};
  const auto result = runTool(args);
  if (result.ok()) return true;
  log_manager->ROSERROR(korva_manager::failureLine(args, result.status, result.output, result.errors));
  return false;
}
