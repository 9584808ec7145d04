#include "SYS/MemoryLoad.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <korva/hostio.hpp>

extern char** environ;

namespace KorvaIO::SYS {
namespace {

using korva::hostio::path;

// The kernel's /proc and /sys entries read here are a few KiB at most; a larger file is not one
// of them and is a failed read.
constexpr std::size_t kSystemFileLimit = 64 * 1024;

// The range of a processor's thermal zone in millidegrees: beyond it the reading is not one.
constexpr unsigned long long kHottestMilli = 200000;
constexpr unsigned long long kColdestMilli = 100000;  // below zero

// Longer than any board has run: an uptime above it is not one.
constexpr unsigned long long kLongestUptime = 100ull * 366 * 24 * 3600;

std::string FirstLine(const std::string& system_path) {
  std::string text;
  if (!korva::hostio::readSmallFile(system_path, kSystemFileLimit, text)) return {};
  return text.substr(0, text.find('\n'));
}

// Calls each(line) for every line of the file; false when it cannot be read.
template <class Each>
bool EachLine(const std::string& system_path, Each each) {
  std::string text;
  if (!korva::hostio::readSmallFile(system_path, kSystemFileLimit, text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) each(line);
  return true;
}

// A whole field of decimal digits that fits the type; anything else is no number.
bool WholeNumber(const std::string& field, unsigned long long& value) {
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(field.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  value = v;
  return true;
}

unsigned int ThreadsIn(const std::string& system_path) {
  unsigned int value = 0;
  EachLine(system_path, [&](const std::string& line) { std::sscanf(line.c_str(), "Threads: %u", &value); });
  return value;
}

}  // namespace

// ---- memoryLoad ----

memoryLoad::memoryLoad(std::string meminfo_path, std::string status_path, std::string process_dir)
    : meminfo_path_(std::move(meminfo_path)),
      status_path_(std::move(status_path)),
      process_dir_(std::move(process_dir)) {}

bool memoryLoad::parseMemoryFile() {
  const auto now = std::chrono::steady_clock::now();
  if (last_read_ != std::chrono::steady_clock::time_point{} && last_read_ + std::chrono::milliseconds(100) > now) {
    return last_ok_;
  }
  last_read_ = now;
  unsigned long long total = 0, available = 0;
  bool has_total = false, has_available = false, odd = false;
  const bool read = EachLine(meminfo_path_, [&](const std::string& line) {
    // "MemTotal:       1000 kB": the key, the number, the unit.
    std::istringstream words(line);
    std::string key, number;
    if (!(words >> key >> number)) return;
    // A key twice is no kernel's file either: which of the two would be the reading?
    auto take = [&](unsigned long long& into, bool& has) {
      odd = odd || has;
      has = WholeNumber(number, into);
      odd = odd || !has;
    };
    if (key == "MemTotal:") take(total, has_total);
    if (key == "MemAvailable:") take(available, has_available);
  });
  // A key missing, twice or not a number gives no usage (a missing one is not 0), and neither
  // does more available than there is: the file is not the kernel's.
  if (!read || odd || !has_total || !has_available || available > total) {
    total_ = available_ = 0;
    return last_ok_ = false;
  }
  total_ = total;
  available_ = available;
  return last_ok_ = true;
}

unsigned long long memoryLoad::getTotalMemoryInKB() {
  parseMemoryFile();
  return total_;
}

unsigned long long memoryLoad::getCurrentMemUsageInKB() {
  parseMemoryFile();
  return getTotalMemoryInKB() - available_;
}

float memoryLoad::getCurrentMemUsageInPercent() {
  if (!parseMemoryFile()) throw std::runtime_error("Failed to read " + meminfo_path_);
  const unsigned long long total = getTotalMemoryInKB();
  if (total == 0) throw std::runtime_error("No MemTotal in " + meminfo_path_);
  const unsigned long long used = getCurrentMemUsageInKB();
  return static_cast<float>(std::round(static_cast<double>(used) * 100.0 / static_cast<double>(total) * 100.0) /
                            100.0);
}

unsigned long long memoryLoad::getMemoryUsageByThisProcess() { return parseProcessMemoryFile(status_path_); }

unsigned long long memoryLoad::getMemoryUsedByProcess(int pid) {
  return parseProcessMemoryFile("/proc/" + std::to_string(pid) + "/status");
}

unsigned long long memoryLoad::parseProcessMemoryFile(std::string file) {
  unsigned long long value = 0;
  EachLine(file, [&](const std::string& line) { std::sscanf(line.c_str(), "VmSize: %llu", &value); });
  return value;
}

// ---- linuxUtil ----

long long linuxUtil::getTemperature(const std::string& zone) {
  const std::string file = "/sys/class/thermal/" + zone + "/temp";
  std::string line = FirstLine(file);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  // The whole line is the number: "48250junk" is not 48.25 degrees.
  unsigned long long magnitude = 0;
  const bool negative = !line.empty() && line[0] == '-';
  // Below absolute zero is no temperature either.
  // Nor is a reading no processor runs at: above 200 or below -100 degrees the sensor or the file
  // is at fault, and a board in that state would not be running this.
  if (!WholeNumber(negative ? line.substr(1) : line, magnitude) || (negative && magnitude > kColdestMilli) ||
      (!negative && magnitude > kHottestMilli))
    throw std::invalid_argument("No temperature in " + file);
  return negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
}

std::array<unsigned long long, 3> linuxUtil::getFreeDiskSpace(std::string p) {
  struct statvfs st;
  if (::statvfs(path(p).c_str(), &st) != 0) return {0, 0, 0};
  const unsigned long long total = static_cast<unsigned long long>(st.f_blocks) * st.f_bsize;
  const unsigned long long free = static_cast<unsigned long long>(st.f_bfree) * st.f_bsize;
  return {total, free, total - free};
}

unsigned long long linuxUtil::userAvailableFreeSpace() {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return 0;
  struct statvfs st;
  if (::statvfs(path(pw->pw_dir).c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

int linuxUtil::getProcIdByName(const std::string& name) {
  int result = -1;
  DIR* dir = ::opendir(path("/proc").c_str());
  if (dir == nullptr) return -1;
  while (result < 0) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const int pid = std::atoi(entry->d_name);
    if (pid < 1) continue;
    std::string cmd = FirstLine(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmd.empty()) continue;
    cmd = cmd.substr(0, cmd.find('\0'));
    const auto slash = cmd.rfind('/');
    if (slash != std::string::npos) cmd = cmd.substr(slash + 1);
    if (cmd == name) result = pid;
  }
  ::closedir(dir);
  return result;
}

int linuxUtil::killProcessById(int pid, const std::string& name) {
  if (pid == -1) throw std::runtime_error("Nothing to Kill, no Process " + name + " PID " + std::to_string(pid));
  if (::kill(pid, SIGKILL) == -1) throw std::runtime_error("killing " + name + " was not successful!");
  return 0;
}

bool linuxUtil::parseUpTime(const std::string& text, unsigned long long& seconds) {
  // "12345.67 54321.00": whole seconds, then hundredths; nothing else is an uptime.
  std::istringstream words(text);
  std::string first;
  if (!(words >> first)) return false;
  const auto dot = first.find('.');
  if (dot != std::string::npos && (dot + 1 == first.size() ||
                                   first.find_first_not_of("0123456789", dot + 1) != std::string::npos))
    return false;
  unsigned long long whole = 0;
  if (!WholeNumber(first.substr(0, dot), whole) || whole > kLongestUptime) return false;
  seconds = whole;
  return true;
}

unsigned long long linuxUtil::getSysUpTime() {
  std::string text;
  unsigned long long seconds = 0;
  if (!korva::hostio::readSmallFile("/proc/uptime", kSystemFileLimit, text) || !parseUpTime(text, seconds)) return 0;
  return seconds;
}

bool linuxUtil::startAppAsDaemon() {
  const pid_t first = ::fork();
  if (first < 0) return false;
  if (first > 0) ::_exit(0);
  if (::setsid() < 0) ::_exit(1);
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  const pid_t second = ::fork();
  if (second < 0) ::_exit(1);
  if (second > 0) ::_exit(0);
  ::umask(0);
  if (::chdir(path("/test").c_str()) != 0) return false;
  for (long fd = ::sysconf(_SC_OPEN_MAX); fd >= 0; --fd) ::close(static_cast<int>(fd));
  return true;
}

std::string linuxUtil::getOSVersion_Signature() { return FirstLine("/proc/version_signature"); }

std::string linuxUtil::getOsVersionString() { return FirstLine("/proc/version"); }

bool linuxUtil::isDeviceOnline(std::string address) {
  // An address is one argument of ping, never an option or shell text.
  if (address.empty() || address[0] == '-') return false;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  char arg0[] = "ping", c[] = "-c", one[] = "1", w[] = "-w", sec[] = "1";
  char* argv[] = {arg0, c, one, w, sec, address.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ping", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return false;
  }
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.find(" 1 received") != std::string::npos) return true;
    if (line.find("100% packet loss") != std::string::npos) return false;
    start = end + 1;
  }
  return false;
}

unsigned int linuxUtil::getNumOfThreadsByThisProcess() { return ThreadsIn("/proc/self/status"); }

unsigned int linuxUtil::getNumOfThreadsByPID(int pid) {
  return ThreadsIn("/proc/" + std::to_string(pid) + "/status");
}

std::string linuxUtil::getIFaceMacAddress(std::string iface) {
  return FirstLine("/sys/class/net/" + iface + "/address");
}

}  // namespace KorvaIO::SYS
