/*
 * Checks, reads and rewrites the text behind the board's settings, and lists the units that belong
 * to each device type. The functions work on their arguments alone, with constant tables and no
 * state kept between calls, so they can be called in any order. For a save, valueProblem tests the
 * fields one by one and only then compares address, mask and gateway, because that comparison
 * relies on texts that already parse. The text editors return a changed copy and can count their
 * replacements, and the unit tables only describe steps without running them.
 */
#include "ManagerRules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <rclcpp/detail/names.hpp>

namespace korva_manager {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// getline yields no part after a final separator, so it is added by hand. "10.0.0.1." gives five
// parts and fails the count of four in toAddress; without the added part it would pass as an
// address. An empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

// Decimal 0..255 without sign, blanks or leading zeros (which other tools read as octal).
bool octet(const std::string& part, unsigned* value) {
  // The limit of three characters also keeps the sum below from overflowing. "0" passes, "00" and
  // "01" do not.
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  unsigned v = 0;
  for (char c : part) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  if (value != nullptr) *value = v;
  return true;
}

bool toAddress(const std::string& text, std::uint32_t* address) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  std::uint32_t a = 0;
  for (const auto& p : parts) {
    unsigned v = 0;
    if (!octet(p, &v)) return false;
    a = (a << 8) | v;
  }
  if (address != nullptr) *address = a;
  return true;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \n\r\t\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The cast matters: isalnum is undefined for a negative char, which a byte above 0x7f can be.
bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

bool isIPv4(const std::string& text) { return toAddress(text, nullptr); }

namespace {
// A mask of no bits makes every address local, and no route leads through 0.0.0.0.
bool isUsableMask(const std::string& text) { return isNetmask(text) && text != "0.0.0.0"; }
bool isUsableGateway(const std::string& text) { return isIPv4(text) && text != "0.0.0.0"; }

// Control characters written out, so that a refused value shows whole in one log line.
std::string shown(const std::string& value) {
  // Read as unsigned char, bytes from 0x80 up count as printable and UTF-8 text passes unchanged,
  // while a newline becomes \x0a.
  std::string out;
  for (unsigned char c : value) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    static const char* const hex = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Why address, mask and gateway together would leave the interface unusable, or nothing: the
// board must stay reachable on its link after the reboot.
std::optional<std::string> subnetProblem(const SaveValues& v) {
  // The results of toAddress are not looked at: valueProblem calls this only after all three texts
  // passed their own checks. A text that did not parse would be calculated with as 0.
  std::uint32_t ip = 0, mask = 0, gateway = 0;
  toAddress(v.ip, &ip);
  toAddress(v.mask, &mask);
  toAddress(v.gateway, &gateway);
  // A /31 or /32 has no address that is neither the subnet's network nor its broadcast address.
  if (~mask < 3u) return "network_ip_mask '" + v.mask + "' is not a netmask that leaves a host address";
  const std::uint32_t network = ip & mask, broadcast = network | ~mask;
  const std::uint32_t first = ip >> 24;
  const bool special = first == 0 || first == 127 || first >= 224;  // this network, loopback, multicast, reserved
  if (special || ip == network || ip == broadcast) {
    return "network_ip '" + v.ip + "' is not a unicast host address of its subnet (" + v.mask + ")";
  }
  if ((gateway & mask) != network || gateway == network || gateway == broadcast || gateway == ip) {
    return "network_ip_gateway '" + v.gateway + "' is not a host of the board's subnet other than the board";
  }
  return std::nullopt;
}
}  // namespace

// Returns the first problem in table order, or nothing when the values can be saved. The subnet
// test must stay last, since it needs the address checks of the table to have passed.
std::optional<std::string> valueProblem(const SaveValues& v) {
  // Trimmed as the NTP step trims it.
  const auto b = v.ntp_server.find_first_not_of(" \t\r\n");
  const std::string ntp =
      b == std::string::npos ? "" : v.ntp_server.substr(b, v.ntp_server.find_last_not_of(" \t\r\n") - b + 1);
  const struct {
    const char* key;
    // A reference, not a copy: it points into v or to the local ntp, so the table must not outlive
    // this call.
    const std::string& value;
    bool (*ok)(const std::string&);
    const char* kind;
  } checks[] = {
      {"network_ip", v.ip, isIPv4, "an IPv4 address"},
      {"network_ip_mask", v.mask, isUsableMask, "a netmask of at least one bit"},
      {"network_ip_gateway", v.gateway, isUsableGateway, "an IPv4 address other than 0.0.0.0"},
      {"network_ip_ntp_server", ntp, isNtpServer, "empty, an IPv4 address or a host name"},
      {"ros2_domain_id", v.domain_id, isDomainId, "a number from 0 to 232"},
      {"dds_mode", v.dds_mode, isRmwName, "a word of a-z, 0-9 and _"},
      {"ros2_distro", v.distro, isDistro, "humble or jazzy"},
      {"time_sync_mode", v.time_sync, isTimeSyncMode, "NTP or PTP"},
  };
  for (const auto& c : checks) {
    if (!c.ok(c.value)) return std::string(c.key) + " '" + shown(c.value) + "' is not " + c.kind;
  }
  return subnetProblem(v);
}

bool isDistro(const std::string& text) { return text == "humble" || text == "jazzy"; }
bool isTimeSyncMode(const std::string& text) { return text == "NTP" || text == "PTP"; }

bool isNetmask(const std::string& text) {
  std::uint32_t a = 0;
  if (!toAddress(text, &a)) return false;
  const std::uint32_t inverted = ~a;
  return (inverted & (inverted + 1)) == 0;  // ones, then only zeros
}

bool isNtpServer(const std::string& text) {
  // Empty is a valid choice: ntpCandidate then leaves the configuration as it is.
  if (text.empty() || isIPv4(text)) return true;
  if (text.size() > 253) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.')) return false;
  }
  // No empty label: "." or "a..b" names no host.
  const std::string name = text.back() == '.' ? text.substr(0, text.size() - 1) : text;
  // One final dot, the mark of a fully qualified name, was dropped first, so "host." passes and
  // "host.." does not.
  if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos || name.back() == '.') return false;
  return text.front() != '-';  // never an option to the daemon
}

// Collects IPv4 addresses from four notations: "address X", "Address=X", "ifconfig <interface> X"
// and <address>X</address>. They come in the order of the lines, duplicates included, and anything
// that is not a plain IPv4 address is dropped silently.
std::vector<std::string> addressesOnAddressLines(const std::string& text) {
  std::vector<std::string> found;
  auto keep = [&found](std::string value) {
    value = value.substr(0, value.find('/'));
    if (isIPv4(value)) found.push_back(value);
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    if (words[0] == "address" && words.size() > 1) keep(words[1]);
    if (words[0].rfind("Address=", 0) == 0) keep(words[0].substr(8));
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i] == "ifconfig") keep(words[i + 2]);
    }
    // One line may hold several elements, but each must close on the line where it opens. The 9
    // below is the length of "<address>".
    for (auto at = line.find("<address>"); at != std::string::npos; at = line.find("<address>", at + 1)) {
      const auto begin = at + 9, end = line.find("</address>", begin);
      if (end != std::string::npos) keep(line.substr(begin, end - begin));
    }
  }
  return found;
}

std::vector<std::string> masksOnMaskLines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "netmask" && isNetmask(words[i + 1])) found.push_back(words[i + 1]);
    }
    if (words.empty() || words[0].rfind("Address=", 0) != 0) continue;
    const auto slash = words[0].find('/');
    const std::string bits = slash == std::string::npos ? "" : words[0].substr(slash + 1);
    unsigned n = 0;
    // octet serves as a strict number reader here: it refuses the empty text left by a missing
    // slash, and leading zeros too.
    if (!octet(bits, &n) || n > 32) continue;
    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24
    // the shift is 8, which leaves 0xffffff00.
    const std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
    found.push_back(std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
                    std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255));
  }
  return found;
}

// Strict decoding: line breaks, blanks, a length that is not a multiple of four and stray '=' all
// give nullopt. An empty text is valid and gives an empty string, so callers must tell the two
// results apart.
std::optional<std::string> decodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  // Takes in six bits per character and gives out a byte once eight are held; older bits fall off
  // the top harmlessly, as the type is unsigned. "TWE=" gives "Ma" with two zero bits over. "TWF="
  // leaves 01 over and is refused, so no two texts decode to the same bytes.
  std::uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;  // '=' before the end among them
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // What is left over must be the zero bits of the last group.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return bytes;
}

bool isDomainId(const std::string& text) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  // At most three digits reach stoi, so it cannot throw. Above 232 the default DDS port numbers no
  // longer fit: 7400 + 250 * 233 is 65650, past 65535.
  return std::stoi(text) <= 232;
}

bool isRmwName(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '_')) return false;
  }
  return true;
}

// Looks at the characters only, so "99" passes as well as "2024-01-31 12:00:00". The leading digit
// rules out a text that starts with '-' and could be taken for an option.
bool isTimeText(const std::string& text) {
  if (text.empty() || !isDigit(text.front())) return false;
  for (char c : text) {
    if (!(isDigit(c) || c == '-' || c == ':' || c == ' ')) return false;
  }
  return true;
}

// Defers to the rule of rclcpp, where a returned value describes a problem and no value means a
// good name.
bool isNameToken(const std::string& text) { return !rclcpp::detail::validate_node_name(text).has_value(); }

// A line break would spread the serial number over more than one line; other characters, and an
// empty text, pass.
bool isSerialText(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// cmdResetParamNUV appends this word to a folder path, so '/' and '.' must not get through.
// Comparing ASCII ranges keeps the answer independent of the locale, unlike isalnum.
bool isDeviceWord(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c);
    if (!ascii_alnum) return false;
  }
  return true;
}

int convertMaskToCIDR(const std::string& mask) {
  int bits = 0;
  if (mask.empty()) return 0;
  for (const auto& part : split(mask, '.')) {
    long value = 0;
    try {
      value = std::stol(part);
    } catch (const std::exception&) {
      value = 0;
    }
    for (int i = 0; i < 8; ++i) bits += (value >> i) & 1;
  }
  return bits;
}

// Returns the number in the column after the partition name, from the first line that fits, or -1.
// "/dev/mmcblk0p6  532480  ..." gives 532480.
int GetStartSector(const std::string& fdisk_output) {
  const std::string prefix = "/dev/mmcblk0p6";
  std::istringstream in(fdisk_output);
  std::string line;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    size_t i = prefix.size();
    const size_t blanks = i;
    while (i < line.size() && space(line[i])) ++i;
    // A blank must follow the name, or a partition such as /dev/mmcblk0p61 would match too.
    if (i == blanks) continue;
    const size_t digits = i;
    while (i < line.size() && isDigit(line[i])) ++i;
    if (i == digits || i >= line.size() || !space(line[i])) continue;
    try {
      // A sector number too large for int makes stoi throw, which ends the search with -1.
      return std::stoi(line.substr(digits, i - digits));
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << std::endl;
      return -1;
    }
  }
  return -1;
}

std::string replaceWhole(const std::string& text, const std::string& from, const std::string& to, int* count) {
  int n = 0;
  if (from.empty()) {
    if (count != nullptr) *count = 0;
    return text;
  }
  // Each end is guarded only if from has a digit or dot there: "eth0" is not replaced inside
  // "eth01", but what stands before its 'e' is not looked at.
  const bool number_before = isDigit(from.front()) || from.front() == '.';
  const bool number_after = isDigit(from.back()) || from.back() == '.';
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    const size_t end = hit + from.size();
    bool whole = true;
    if (number_before && hit > 0) {
      const char b = text[hit - 1];
      if (isDigit(b) || (b == '.' && hit > 1 && isDigit(text[hit - 2]))) whole = false;
    }
    if (number_after && end < text.size()) {
      const char a = text[end];
      if (isDigit(a) || (a == '.' && end + 1 < text.size() && isDigit(text[end + 1]))) whole = false;
    }
    out.append(text, pos, hit - pos);
    if (whole) {
      out += to;
      ++n;
      pos = end;
    } else {
      // Moves on by a single character, so that a match beginning inside the refused one is still
      // tested.
      out += text[hit];
      pos = hit + 1;
    }
  }
  out.append(text, pos, std::string::npos);
  if (count != nullptr) *count = n;
  return out;
}

// Replaces without regard to what stands around a match. The search goes on behind the match in
// the source text, so a replacement that contains from is not replaced again.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to, int* count) {
  int n = 0;
  std::string out;
  // An empty from matches everywhere and would never move pos forward.
  if (from.empty()) {
    if (count != nullptr) *count = 0;
    return text;
  }
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
    ++n;
  }
  out.append(text, pos, std::string::npos);
  if (count != nullptr) *count = n;
  return out;
}

// Sets the text between the quotes of each name="..." and keeps the rest. For the name ID,
// ROS_ID="3" is left alone, because '_' before the match makes it part of a longer word. The value
// goes in unescaped, so it must not contain a quote or a line break.
std::string replaceQuotedValue(const std::string& text, const std::string& name, const std::string& value,
                               int* count) {
  const std::string head = name + "=\"";
  int n = 0;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(head, pos);
    if (hit == std::string::npos) break;
    const size_t open = hit + head.size();
    const size_t close = text.find('"', open);
    // The closing quote must come before the end of the line. On a last line without a newline,
    // find returns npos, the largest value, and the test holds.
    const bool whole = (hit == 0 || !wordChar(text[hit - 1])) && close != std::string::npos &&
                       text.find('\n', open) > close;
    if (!whole) {
      out.append(text, pos, open - pos);
      pos = open;
      continue;
    }
    out.append(text, pos, open - pos);
    out += value;
    // Resumes at the closing quote, which is then copied with the text that follows.
    pos = close;
    ++n;
  }
  out.append(text, pos, std::string::npos);
  if (count != nullptr) *count = n;
  return out;
}

const char* const kDefaultNtpPool = "debian.pool.ntp.org";

// Both words must stand on the same line and are matched with their case, so an error that is not
// about the configuration does not count.
bool ntpConfigError(const std::string& daemon_errors) {
  std::istringstream lines(daemon_errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CONFIG:") != std::string::npos && line.find("error") != std::string::npos) return true;
  }
  return false;
}

// Builds the new configuration text without writing it: old server lines and default pool lines
// go, and the chosen server is added at the end. An empty server returns conf unchanged to the
// byte.
std::string ntpCandidate(const std::string& conf, const std::string& server) {
  if (server.empty()) return conf;
  const std::string pool_line = std::string(kDefaultNtpPool) + " iburst";
  std::istringstream in(conf);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    // Matches at the start of the line only, so commented or indented server lines are kept.
    if (line.compare(0, 7, "server ") == 0) continue;
    // A substring test, so numbered pool hosts such as "0.debian.pool.ntp.org iburst" go as well.
    if (line.find(pool_line) != std::string::npos) continue;
    out += line + "\n";
  }
  if (!server.empty()) out += "server " + server + " iburst\n";
  return out;
}

// Nothing means that no line starts with "server"; an empty string means that one does but names
// no host. The first such line decides.
std::optional<std::string> ntpServerOf(const std::string& conf) {
  std::istringstream in(conf);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "server") == 0) return field(line, 1);
  }
  return std::nullopt;
}

// Moves value to the front without leaving a duplicate: c put into a, b, c gives c, a, b. value
// must not refer to an element of held, since erase shifts the elements before the insert reads
// it.
void putFirst(std::vector<std::string>& held, const std::string& value) {
  held.erase(std::remove(held.begin(), held.end(), value), held.end());
  held.insert(held.begin(), value);
}

// Prefers the error text and falls back on the normal output. Only line ends at the very end are
// removed, so a reason of several lines stays that way.
std::string failureLine(const std::vector<std::string>& args, int status, const std::string& output,
                        const std::string& errors) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  std::string reason = errors.empty() ? output : errors;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return line + " failed with status " + std::to_string(status) + (reason.empty() ? "" : ": " + reason);
}

// Fields count from 0 and are separated by any run of blanks. A missing field gives an empty
// string, the same as an empty line does.
std::string field(const std::string& line, size_t n) {
  std::istringstream in(line);
  std::string f;
  for (size_t i = 0; in >> f; ++i) {
    if (i == n) return f;
  }
  return "";
}

std::string fieldsOfLines(const std::string& text, const std::string& needle, size_t n, char cut_at) {
  std::istringstream in(text);
  std::string line;
  std::string out;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.find(needle) == std::string::npos) continue;
    std::string f = field(line, n);
    if (cut_at != '\0') f = f.substr(0, f.find(cut_at));
    if (!first) out += "\n";
    out += f;
    first = false;
  }
  return trimmed(out);
}

// Flattens a log into one comma-separated entry: " [-]path,line1,line2". It reads line by line
// from the stream, so the content is held only once, in the entry.
void appendLogEntry(std::string& entry, const std::string& path, std::istream& content) {
  entry += " [-]" + path + ",";
  for (std::string line; std::getline(content, line);) {
    entry += line;
    entry += ',';
  }
  // Removes the last comma. There is one even for an empty log, because the header ends with it.
  entry.pop_back();
}

std::string logEntry(const std::string& path, const std::string& content) {
  std::string entry;
  std::istringstream in(content);
  appendLogEntry(entry, path, in);
  return entry;
}

// Describes which units to restart or stop for a device type, in order, and runs nothing itself.
// An unknown type gets a plan without steps.
UnitPlan restartPlan(const std::string& type, const Switches& s) {
  UnitPlan plan;
  auto restart = [&](const std::string& unit, const std::string& log = "", int wait_ms = 0) {
    plan.steps.push_back({"restart", unit, wait_ms, log});
  };
  auto stop = [&](const std::string& unit, const std::string& log) { plan.steps.push_back({"stop", unit, 0, log}); };
  auto imuStep = [&] {
    if (s.imu) restart("korva-nuv-imu.service", "nuv imu restarted");
    else stop("korva-nuv-imu.service", "nuv imu stopped");
  };
  auto watchdogStep = [&] {
    if (s.usb_watchdog) restart("korva-config-usb-watchdog.service", "usb-watchdog restarted");
    else stop("korva-config-usb-watchdog.service", "usb-watchdog stopped");
  };
  auto appStop = [&] { stop("korva-app-loader.service", "app stopped"); };
  // Types whose row is: their own unit (and the IMU's), the watchdog step, the app stop.
  struct Simple {
    const char* type;
    bool imu_too;
    const char* closing;
  };
  static const Simple simple[] = {
      {"servo", false, "Servo services restarted"}, {"servo2", false, "Servo2 services restarted"},
      {"sonar", true, "Sonar services restarted"},  {"w4k", false, "W4K services restarted"},
      {"zrw", true, "ZRW services restarted"},      {"k8", false, "K8 services restarted"},
      {"radar", false, "Radar services restarted"},
  };
  if (type == "imu") {
    imuStep();
    watchdogStep();
    appStop();
    plan.closing = "IMU services restarted";
  } else if (type == "camera") {
    imuStep();
    watchdogStep();
    if (s.camera) {
      // The camera unit is restarted twice: the first step carries a wait of 2000 ms and no log
      // text, the second the message.
      restart("korva-nuv-camera.service", "", 2000);
      restart("korva-nuv-camera.service", "nuv camera restarted");
    } else {
      stop("korva-nuv-camera.service", "nuv camera stopped");
    }
    if (s.app) restart("korva-app-loader.service", "app restarted");
    else appStop();
    plan.closing = "Camera services restarted";
  } else if (type == "jfz") {
    // Here, and in the table rows with imu_too, the IMU unit is restarted whatever s.imu says;
    // only the imu and camera types follow that switch.
    restart("korva-nuv-imu.service");
    restart("korva-nuv-jfz.service");
    watchdogStep();
    appStop();
    plan.closing = "Tarnex services restarted";
  } else {
    // The type itself forms the unit name, so "servo2" restarts korva-nuv-servo2.service. Sonar
    // gets its own unit, then the IMU, the watchdog step and the app stop.
    for (const auto& row : simple) {
      if (type != row.type) continue;
      restart("korva-nuv-" + type + ".service");
      if (row.imu_too) restart("korva-nuv-imu.service");
      watchdogStep();
      appStop();
      plan.closing = row.closing;
    }
  }
  return plan;
}

// Knows the same types as restartPlan, so a new type needs an entry in both. An unknown type gives
// nullopt rather than an empty row.
std::optional<StandbyRow> standbyRow(const std::string& type) {
  const std::string app = "korva-app-loader.service";
  if (type == "imu") return StandbyRow{{"korva-nuv-imu.service", app}, "IMU services updated"};
  if (type == "camera") {
    return StandbyRow{{"korva-nuv-imu.service", "korva-nuv-camera.service", app}, "Camera services updated"};
  }
  if (type == "jfz") return StandbyRow{{"korva-nuv-imu.service", "korva-nuv-jfz.service"}, "Tarnex services updated"};
  struct Row {
    const char* type;
    const char* log;
  };
  static const Row rows[] = {
      {"servo", "Servo services updated"}, {"servo2", "Servo2 services updated"}, {"sonar", "Sonar services updated"},
      {"w4k", "W4K services updated"},     {"zrw", "ZRW services updated"},       {"k8", "K8 services updated"},
      {"radar", "Radar services updated"},
  };
  for (const auto& row : rows) {
    if (type == row.type) return StandbyRow{{"korva-nuv-" + type + ".service", app}, row.log};
  }
  return std::nullopt;
}

}  // namespace korva_manager
