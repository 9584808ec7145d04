#pragma once
// The manager's rules without ROS 2 or files: value kinds, text edits, fdisk and ifconfig
// output, the log reply format and the unit tables of each device type.
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace korva_manager {

// The ten values of one save from the browser, defaults filled in.
struct SaveValues {
  std::string ip, mask, gateway, ntp_server, frame_id, name_space, domain_id, dds_mode, distro, time_sync;
};

// Why one of a save's values is not of its kind (the value, what it should be), or nothing.
// A save is applied whole or not at all, so any such value refuses it.
std::optional<std::string> valueProblem(const SaveValues& values);

// Value kinds tested before a setting is applied.
bool isIPv4(const std::string& text);
bool isNetmask(const std::string& text);
// Empty (no server), an IPv4 address or a host name (labels joined by single dots, at most
// one after the last); text already trimmed.
bool isNtpServer(const std::string& text);
bool isDomainId(const std::string& text);
// The distributions the board has environment scripts for, and its time sources.
bool isDistro(const std::string& text);
bool isTimeSyncMode(const std::string& text);
bool isRmwName(const std::string& text);
// A date and time for timedatectl: digits, '-', ':' and blanks, starting with a digit.
bool isTimeText(const std::string& text);
// A ROS 2 name token (name space and frame id end up in every program's node and topic names).
bool isNameToken(const std::string& text);
// Serial number: no line feed or carriage return. Device type: ASCII letters and digits.
bool isSerialText(const std::string& text);
bool isDeviceWord(const std::string& text);

// Sum of the one bits in the low eight bits of each dot-separated part ("255.255.255.0": 24).
int convertMaskToCIDR(const std::string& mask);

// First sector of /dev/mmcblk0p6 in fdisk's listing, -1 when the line is missing or the number
// does not fit.
int GetStartSector(const std::string& fdisk_output);

// Replaces every occurrence of from by to, but only where it stands whole: a number at either
// end of from is not part of a longer number ("10.0.0.1" leaves "10.0.0.10", "/24" leaves
// "/240"). count receives the number of replacements.
std::string replaceWhole(const std::string& text, const std::string& from, const std::string& to, int* count);
// Plain replacement of every occurrence.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to, int* count);
// NAME="anything" becomes NAME="value" wherever NAME stands as a whole word.
std::string replaceQuotedValue(const std::string& text, const std::string& name, const std::string& value,
                               int* count);

// The addresses a network file sets for the interface on its address lines ("address A",
// "Address=A/n", "<address>A</address>", "ifconfig <interface> A ..."), in file order.
std::vector<std::string> addressesOnAddressLines(const std::string& text);

// The netmasks a network file sets on its address lines ("netmask M", and the prefix of
// "Address=A/n" as a mask), in file order.
std::vector<std::string> masksOnMaskLines(const std::string& text);

// Base64 as RFC 4648 has it, decoded strictly: the alphabet only, whole groups of four, padding
// only at the end and no bits beyond the last byte. Nothing for any other text.
std::optional<std::string> decodeBase64(const std::string& text);

// The distribution's own pool servers, dropped when a server of the user's is set.
extern const char* const kDefaultNtpPool;
// The NTP configuration without its server lines and pool lines, plus the user's server. With
// no server of the user's the file keeps the servers it has: the board must not lose its time.
std::string ntpCandidate(const std::string& conf, const std::string& server);
// Whether the NTP daemon's standard error reports an error in the file it read (ntpsec:
// "CONFIG: line 3 column 0 syntax error"); its other complaints do not count.
bool ntpConfigError(const std::string& daemon_errors);
// The second field of the first line beginning with "server", or nothing.
std::optional<std::string> ntpServerOf(const std::string& conf);

// value first, once, in a list of what the files may hold.
void putFirst(std::vector<std::string>& held, const std::string& value);

// "tool args failed with status N: reason" for a tool that failed, its last line breaks cut.
std::string failureLine(const std::vector<std::string>& args, int status, const std::string& output,
                        const std::string& errors);

// Blank-separated field n (0-based) of a line, "" when it has fewer.
std::string field(const std::string& line, size_t n);
// Field n of every line containing needle, each cut before cut_at when given, joined by line
// feeds and trimmed.
std::string fieldsOfLines(const std::string& text, const std::string& needle, size_t n, char cut_at = '\0');

// One entry of the LOG reply: " [-]" + path, then "," + each line, appended to entry.
void appendLogEntry(std::string& entry, const std::string& path, std::istream& content);
std::string logEntry(const std::string& path, const std::string& content);

// The enable parameters that choose between restarting and stopping a unit.
struct Switches {
  bool imu = true;
  bool camera = true;
  bool app = true;
  bool usb_watchdog = true;
};

// One systemctl call of a device type's start, with what follows it.
struct UnitStep {
  std::string verb;  // "restart" or "stop"
  std::string unit;
  int wait_ms = 0;  // after the call
  std::string log;  // info line after the call (and the wait); empty: none
};

struct UnitPlan {
  std::vector<UnitStep> steps;
  std::string closing;  // empty for a type without a row
};

UnitPlan restartPlan(const std::string& device_type, const Switches& switches);

struct StandbyRow {
  std::vector<std::string> units;
  std::string log;
};
// nullopt for a type without a row.
std::optional<StandbyRow> standbyRow(const std::string& device_type);

}  // namespace korva_manager
