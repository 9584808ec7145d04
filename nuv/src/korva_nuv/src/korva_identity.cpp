/*
 * Works out which board the program runs on and derives its name space, parameter file path and
 * node name from that. The serial number and device type leave loadHardwareInfo as plain strings,
 * and the free functions turn such strings into names and paths without keeping any state.
 * nameSpaceProblem tests a name space against the longest names that programs would form with it.
 * It builds the node names through the same rosNodeName the naming rule lives in, so a change to
 * that rule changes the check too.
 */
#include "korva_identity.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include <korva/hostio.hpp>
#include <rclcpp/detail/names.hpp>

namespace KorvaCommon {

KorvaSystemInterface::KorvaSystemInterface(std::string source_type)
    : source_type(std::move(source_type)) {}

// An EEPROM or unknown source leaves both arguments as the caller passed them, so they need
// sensible values beforehand.
void KorvaSystemInterface::loadHardwareInfo(std::string& serial, std::string& device_type) {
  if (source_type == "SDCARD") {
    try {
      // Not blocking and bounded: a FIFO or a huge file in its place must not hold the start.
      std::string text, reason;
      const int error = korva::hostio::readStartFile(hardware_file, korva::hostio::kSmallFileLimit, text, &reason);
      // A missing identity file is passed over silently; other read errors are reported, and the
      // start goes on in both cases.
      if (error != 0 && error != ENOENT) std::cerr << "Unable to read file " << reason << std::endl;
      std::istringstream file(text);
      std::string line;
      if (error == 0) std::getline(file, line);
      // The serial comes from the processor, not from this file, so it is filled in even when the
      // file could not be read.
      serial = getCPUSerial();
      if (error == 0 && std::getline(file, line)) {
        device_type = line;
        toLowerCase(device_type);
      } else {
        // With no second line the type becomes empty, so a value left over from the caller cannot
        // pass for a detected one.
        device_type.clear();
      }
    } catch (const std::exception&) {
      std::cout << "Cant read serial number or device type [ECODE: 1]" << std::endl;
    }
  } else if (source_type == "EEPROM") {
    // Nothing to read on boards without an identity card.
  } else {
    std::cout << "Invalid hardware info tpye [ECODE: 2]" << std::endl;
  }
}

// Returns the value of the first line that starts with "Serial" and has a colon, or "" when there
// is none or the read fails. A line "Serial : 00ab 12" gives "00ab12".
std::string KorvaSystemInterface::getCPUSerial() {
  // A block per core: a few KiB on a board.
  std::string content;
  if (!korva::hostio::readSmallFile("/proc/cpuinfo", 1024 * 1024, content)) {
    std::cerr << "Failed to open /proc/cpuinfo" << std::endl;
    return "";
  }
  std::istringstream cpuinfo(content);
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 6, "Serial") != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // The text after the colon still carries its padding, and blanks would make the serial
    // unusable inside a ROS 2 name.
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; }),
                value.end());
    return value;
  }
  return "";
}

// Changes ASCII letters only and ignores the locale; other bytes stay as they are.
void KorvaSystemInterface::toLowerCase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string defaultNameSpace(const std::string& name_space, const std::string& device_type,
                             const std::string& serial_number) {
  // Only the exact word "default" is replaced; any other text, even an empty one, is returned
  // unchecked.
  if (name_space != "default") return name_space;
  static const std::array<const char*, 10> device_boards = {"imu", "camera", "servo", "servo2", "zrw",
                                                            "w4k", "radar", "jfz", "k8", "sonar"};
  for (const char* type : device_boards) {
    if (device_type == type) return "id001";
  }
  // A part of a ROS 2 name must not begin with a digit, which a serial may do; the letter in front
  // prevents that. Serial "00ab12" gives "x00ab12".
  return "x" + serial_number;
}

std::string parameterFilePath(const std::string& config_dir, const std::string& device_type,
                              const std::string& device_word) {
  // No separator is put after config_dir, so it must end in '/'. With "/cfg/", type "servo" and
  // word "camera" the result is "/cfg/servo/launch_param_camera.yaml".
  const std::string folder = device_word == "manager" ? "manager" : device_type;
  return config_dir + folder + "/launch_param_" + device_word + ".yaml";
}

// The word "imu" counts on every device type, while "servo" and "servo2" count only on the board
// of the same name: word "servo" on a "servo2" board gives false.
bool buildsOwnParameterManager(const std::string& device_type, const std::string& device_word) {
  return (device_type == "servo" && device_word == "servo") || device_word == "imu" ||
         (device_type == "servo2" && device_word == "servo2");
}

// Type "camera", name space "id001" and program "nuv_cam" give "korva_camera_id001_nuv_cam".
std::string rosNodeName(const std::string& device_type, const std::string& name_space,
                        const std::string& program_name) {
  return "korva_" + device_type + "_" + name_space + "_" + program_name;
}

namespace {

struct BoardProgram {
  const char* device_type;
  const char* program;
};

// The device program of each type, by the node name its main gives.
constexpr BoardProgram kDevicePrograms[] = {
    {"imu", "nuv_imu"}, {"camera", "nuv_cam"}, {"servo", "nuv_srv"}, {"servo2", "nuv_srv2"},
    {"sonar", "nuv_snr"}, {"w4k", "nuv_w4k"},  {"zrw", "nuv_zrw"},   {"k8", "nuv_k8"},
    {"radar", "nuv_radar"}, {"jfz", "nuv_jfz"},
};
constexpr const char* kEveryBoardPrograms[] = {"nuv_man", "nuv_sys"};

// The longest names a program forms: its node's own parameter services, and the longest topic
// and service below the board prefix "korva/<type>/<name space>". Service names are held to
// what DDS discovery carries of their request topic, which is shorter than ROS 2's own limit.
constexpr const char* kLongestNodeService = "/set_parameters_atomically";
constexpr const char* kLongestBoardTopic = "/joint/control_loop";
constexpr const char* kLongestBoardService = "/restartNUVServices";

// Stops at the first name that fails, so the message describes one problem even if several names
// are invalid.
std::optional<std::string> namesProblem(const std::string& type, const std::string& name_space,
                                        const std::string& program) {
  const std::string node = rosNodeName(type, name_space, program);
  if (auto e = rclcpp::detail::validate_node_name(node)) return "node name " + node + ": " + e->reason;
  const std::string board = "/korva/" + type + "/" + name_space;
  for (const std::string& name : {"/" + node + kLongestNodeService, board + kLongestBoardService}) {
    if (auto e = rclcpp::detail::validate_full_service_name(name)) return "name " + name + ": " + e->reason;
  }
  if (auto e = rclcpp::detail::validate_full_topic_name(board + kLongestBoardTopic)) {
    return "name " + board + kLongestBoardTopic + ": " + e->reason;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> nameSpaceProblem(const std::string& name_space, const std::string& device_type) {
  // Checked alone first, so that a bad character or a leading digit is reported against the name
  // space itself and not against a long composed name.
  if (auto e = rclcpp::detail::validate_node_name(name_space)) return "name space '" + name_space + "': " + e->reason;
  // Each device type is tried with its own program and the two common ones, since type and program
  // lengths both count towards the limits.
  for (const auto& p : kDevicePrograms) {
    for (const std::string& program : {std::string(p.program), std::string(kEveryBoardPrograms[0]),
                                      std::string(kEveryBoardPrograms[1])}) {
      if (auto problem = namesProblem(p.device_type, name_space, program)) return problem;
    }
  }
  // device_type may be one the table does not hold, so its common programs are checked separately.
  for (const char* program : kEveryBoardPrograms) {
    if (auto problem = namesProblem(device_type, name_space, program)) return problem;
  }
  return std::nullopt;
}

}  // namespace KorvaCommon
