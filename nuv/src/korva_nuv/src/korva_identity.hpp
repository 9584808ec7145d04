#pragma once
// Who the board is, and the naming and path rules that follow from it.
#include <optional>
#include <string>

namespace KorvaCommon {

// Tells a program on which kind of board it runs and which board it is.
class KorvaSystemInterface {
 public:
  explicit KorvaSystemInterface(std::string source_type);

  // "SDCARD": serial from /proc/cpuinfo, device type from line 2 of the identity file.
  void loadHardwareInfo(std::string& serial, std::string& device_type);
  std::string getCPUSerial();
  void toLowerCase(std::string& text);

  std::string source_type;
  std::string hardware_file = "/opt/korva/config/permanent/hardware.vmx";
};

// Name space "default" becomes "id001" on device boards, "x" + serial elsewhere.
std::string defaultNameSpace(const std::string& name_space, const std::string& device_type,
                             const std::string& serial_number);

// config_dir + <type folder> + "/launch_param_" + device_word + ".yaml"; the manager's lives
// in the folder manager on every board.
std::string parameterFilePath(const std::string& config_dir, const std::string& device_type,
                              const std::string& device_word);

// The servo, servo2 and IMU programs build their own parameter managers.
bool buildsOwnParameterManager(const std::string& device_type, const std::string& device_word);

std::string rosNodeName(const std::string& device_type, const std::string& name_space,
                        const std::string& program_name);

// Why a board name space would make a node, topic or service name of some program invalid (the
// rcl reason and the name), or nothing when every program of every device type, and the
// manager and system programs on device_type, get valid names with it.
std::optional<std::string> nameSpaceProblem(const std::string& name_space, const std::string& device_type);

}  // namespace KorvaCommon
