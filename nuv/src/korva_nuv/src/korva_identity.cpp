#include "korva_identity.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include <korva/hostio.hpp>

namespace KorvaCommon {

KorvaSystemInterface::KorvaSystemInterface(std::string source_type)
    : source_type(std::move(source_type)) {}

void KorvaSystemInterface::loadHardwareInfo(std::string& serial, std::string& device_type) {
  if (source_type == "SDCARD") {
    try {
      std::ifstream file(korva::hostio::path(hardware_file));
      std::string line;
      if (file.is_open()) std::getline(file, line);
      serial = getCPUSerial();
      if (file.is_open() && std::getline(file, line)) {
        device_type = line;
        toLowerCase(device_type);
      } else {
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
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; }),
                value.end());
    return value;
  }
  return "";
}

void KorvaSystemInterface::toLowerCase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string defaultNameSpace(const std::string& name_space, const std::string& device_type,
                             const std::string& serial_number) {
  if (name_space != "default") return name_space;
  static const std::array<const char*, 10> device_boards = {"imu", "camera", "servo", "servo2", "zrw",
                                                            "w4k", "radar", "jfz", "k8", "sonar"};
  for (const char* type : device_boards) {
    if (device_type == type) return "id001";
  }
  return "x" + serial_number;
}

std::string parameterFilePath(const std::string& config_dir, const std::string& device_type,
                              const std::string& device_word) {
  const std::string folder = device_word == "manager" ? "manager" : device_type;
  return config_dir + folder + "/launch_param_" + device_word + ".yaml";
}

bool buildsOwnParameterManager(const std::string& device_type, const std::string& device_word) {
  return (device_type == "servo" && device_word == "servo") || device_word == "imu" ||
         (device_type == "servo2" && device_word == "servo2");
}

std::string rosNodeName(const std::string& device_type, const std::string& name_space,
                        const std::string& program_name) {
  return "korva_" + device_type + "_" + name_space + "_" + program_name;
}

}  // namespace KorvaCommon
