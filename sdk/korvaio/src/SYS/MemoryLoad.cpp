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

#include <cerrno>
#include <cmath>
#include <csignal>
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
  const bool read = EachLine(meminfo_path_, [&](const std::string& line) {
    std::sscanf(line.c_str(), "MemTotal: %llu", &total);
    std::sscanf(line.c_str(), "MemAvailable: %llu", &available);
  });
  // More available than there is: the file is not the kernel's, and no usage follows from it.
  if (!read || available > total) {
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
  return std::stoll(FirstLine("/sys/class/thermal/" + zone + "/temp"), nullptr, 10);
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

unsigned long long linuxUtil::getSysUpTime() {
  unsigned long long seconds = 0, rest = 0;
  EachLine("/proc/uptime", [&](const std::string& line) { std::sscanf(line.c_str(), "%llu%llu", &seconds, &rest); });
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
