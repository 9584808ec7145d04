#pragma once
// The board's fixed files (system paths, resolved through the board root where used) and the
// writer that puts several files in place all or none.
#include <optional>
#include <string>
#include <vector>

namespace korva_manager {

struct BoardFiles {
  static inline const std::string hardware_path = "/opt/korva/config/permanent/hardware.vmx";
  static inline const std::string hardware_copy_path = "/opt/korva/config/permanent/hardware.txt";
  static inline const std::string disk_step_path = "/opt/korva/config/permanent/disk.vmx";
  static inline const std::string factory_reset_path = "/opt/korva/config/permanent/factory_reset.vmx";
  static inline const std::string swu_version_path = "/opt/korva/version.vmx";
  static inline const std::string firmware_version_path = "/opt/korva/firmware_version.vmx";
  static inline const std::string motd_path = "/etc/motd";
  static inline const std::string usb0_path = "/etc/network/interfaces.d/usb0";
  static inline const std::string usb_script_path = "/sbin/stm32_usbotg_eth_config.sh";
  static inline const std::string usb_network_path = "/lib/systemd/network/53-usb-otg.network";
  static inline const std::string fastdds_path = "/opt/korva/config/current/dds/fastdds.xml";
  static inline const std::string env_humble_path = "/opt/korva/script/env_humble.sh";
  static inline const std::string env_jazzy_path = "/opt/korva/script/env_jazzy.sh";
  static inline const std::string ntp_conf_path = "/etc/ntp.conf";
  static inline const std::string ros2_folder = "/opt/ros2/";
  static inline const std::string log_folder = "/opt/korva/log/";
  static inline const std::string fstab_path = "/etc/fstab";
  static inline const std::string swap_file = "/swapfile";
  static inline const std::string sd_card = "/dev/mmcblk0";
  static inline const std::string sd_partition = "/dev/mmcblk0p6";
  // What a save in progress writes; removed once the board files are written.
  static inline const std::string save_journal_path = "/opt/korva/config/current/manager/save_pending.yaml";
  // The journal of a save that failed, while its undo is not written whole.
  static inline const std::string undo_journal_path = "/opt/korva/config/current/manager/save_undo.yaml";
};

// A board file that a start or a save reads (a configuration, a network file, a banner): only a
// regular file within the bound of configuration files, read without blocking. 0, or the errno
// that refused it with reason naming the file in one line (ENOENT: nothing there).
int readBoardFile(const std::string& system_path, std::string& text, std::string* reason = nullptr);

struct Staged {
  std::string target;     // the file itself (where a link leads)
  std::string temporary;  // beside it: the new content, then what it replaced
  bool existed = false;
};

// text written whole and synced beside the file, with the file's mode (0644 for a new one);
// nothing, and *problem, when it cannot be.
std::optional<Staged> stageBeside(const std::string& host_path, const std::string& text, const std::string& label,
                                  std::string* problem);

// Every staged file in place, or none: an existing file is exchanged with its new content (the
// temporary keeps what it held, to be put back), a new one renamed into place. The problem,
// or "" when all are in place.
std::string putInPlace(const std::vector<Staged>& staged);

}  // namespace korva_manager
