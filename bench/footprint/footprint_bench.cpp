// Footprint of every device program that exists, each started on its demo board root, beside a
// bare Fast DDS participant in the same run: resident and private memory, shared-library count,
// exec-to-ready time and idle CPU, printed with their ratios to the bare participant and the goals
// they are held to; then each board's total proportional memory (PSS) with all its programs up:
// the manager, the programs it started (system and device) and the reset-button daemon.
//   footprint_bench [--cpu-seconds N] [--types servo,imu,...]
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/program.hpp>

#include "korva_ros2_testing/domain.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using korva::sim::Program;

struct Figures {
  std::string name;
  double rss_mb = 0, private_mb = 0, shared_mb = 0, pss_mb = 0;
  size_t libs = 0;
  double ready_ms = -1;
  double cpu_percent = -1;
  pid_t pid = -1;
  long ticks_before = 0;
};

long fieldKb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) total += std::atol(line.c_str() + key.size());
  }
  return total;
}

long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

void measureMemory(Figures& f) {
  const std::string proc = "/proc/" + std::to_string(f.pid);
  f.rss_mb = fieldKb(proc + "/status", "VmRSS:") / 1024.0;
  const std::string rollup = proc + "/smaps_rollup";
  f.private_mb = (fieldKb(rollup, "Private_Clean:") + fieldKb(rollup, "Private_Dirty:")) / 1024.0;
  f.shared_mb = (fieldKb(rollup, "Shared_Clean:") + fieldKb(rollup, "Shared_Dirty:")) / 1024.0;
  f.pss_mb = fieldKb(rollup, "Pss:") / 1024.0;
  std::ifstream maps(proc + "/maps");
  std::set<std::string> libs;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libs.insert(line.substr(slash));
  }
  f.libs = libs.size();
}

// Starts a program and times exec to the first output line holding ready_text.
std::unique_ptr<Program> startTimed(const std::vector<std::string>& args, const std::string& ready_text,
                                    Figures& f) {
  const auto start = Clock::now();
  auto program = std::make_unique<Program>(args);
  if (program->waitFor(ready_text, 30s)) {
    f.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  f.pid = program->pid();
  return program;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ratio(double value, double base) {
  if (value < 0 || base <= 0) return "  -  ";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", value / base);
  return buf;
}

// The goals: a device program's private memory at most 2x the bare participant's, the system
// program's resident memory at most 1.5x (the manager is held to neither).
constexpr double kDevicePrivateGoal = 2.0, kSystemRssGoal = 1.5;

std::string goal(const Figures& f, const Figures& bare) {
  char buf[48];
  if (f.name == "korva_nuv_system") {
    std::snprintf(buf, sizeof buf, "RSS<=%.1fx %s", kSystemRssGoal, f.rss_mb <= kSystemRssGoal * bare.rss_mb ? "ok" : "OVER");
  } else if (f.name.rfind("korva-nuv-", 0) == 0 && f.name.rfind("korva-nuv-manager", 0) != 0) {
    std::snprintf(buf, sizeof buf, "priv<=%.1fx %s", kDevicePrivateGoal,
                  f.private_mb <= kDevicePrivateGoal * bare.private_mb ? "ok" : "OVER");
  } else {
    return "";
  }
  return buf;
}

void print(const Figures& f, const Figures& bare) {
  std::printf("%-24s %7.1f %6s %8.1f %6s %7.1f %5zu %8.0f %6s %6.2f  %s\n", f.name.c_str(), f.rss_mb,
              ratio(f.rss_mb, bare.rss_mb).c_str(), f.private_mb, ratio(f.private_mb, bare.private_mb).c_str(),
              f.shared_mb, f.libs, f.ready_ms, ratio(f.ready_ms, bare.ready_ms).c_str(), f.cpu_percent,
              goal(f, bare).c_str());
}

double pssMb(pid_t pid) { return fieldKb("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:") / 1024.0; }

// The board's memory as if it ran alone: every process's private pages, and each shared mapping
// (by file, or device and inode) once, at its largest. PSS splits a page also with processes of
// this machine outside the board (other programs using the same system libraries), which a
// board does not have.
double aloneMb(const std::vector<pid_t>& pids) {
  double private_kb = 0;
  std::map<std::string, double> shared_kb;
  for (const pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> mine;
    std::string key;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        key = inode != "0" ? dev + ":" + inode + " " + path : std::to_string(pid) + " " + range;
      } else if (line.rfind("Private_", 0) == 0) {
        private_kb += std::atof(line.c_str() + line.find(':') + 1);
      } else if (line.rfind("Shared_", 0) == 0) {
        mine[key] += std::atof(line.c_str() + line.find(':') + 1);
      }
    }
    for (const auto& [k, kb] : mine) shared_kb[k] = std::max(shared_kb[k], kb);
  }
  double total = private_kb;
  for (const auto& entry : shared_kb) total += entry.second;
  return total / 1024.0;
}

// The processes the manager started through the systemctl stub, by their pid files (one each). A
// pid file may be stale, so only a process running one of this build's programs counts.
std::vector<pid_t> started(const std::string& run_dir, const std::string& build) {
  std::vector<pid_t> pids;
  for (const auto& file : listDir(run_dir)) {
    std::ifstream in(run_dir + "/" + file);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) continue;
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)).rfind(build + "/", 0) == 0) pids.push_back(pid);
  }
  return pids;
}

// What the manager started: gone before the next board comes up, or it would run on beside its
// programs.
void stopStarted(const std::string& run_dir, const std::string& build) {
  for (const pid_t pid : started(run_dir, build)) {
    if (kill(pid, SIGTERM) != 0) continue;
    for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    kill(pid, SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int cpu_seconds = 30;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: footprint_bench [--cpu-seconds N] [--types servo,imu,...]\n"
                  "Starts every board type of the demo (or the given ones) beside a bare Fast DDS participant and\n"
                  "prints each program's memory, libraries, start time and idle CPU over N seconds (default 30).\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--cpu-seconds") == 0 && i + 1 < argc) {
      cpu_seconds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--types") == 0 && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string t; std::getline(list, t, ',');) only.insert(t);
    }  // other arguments are Google Benchmark's, given by ./korva bench to every program
  }
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free ROS domain id\n");
    return 1;
  }
  const std::string build = KORVA_BUILD_DIR;
  const std::string demo = std::string(KORVA_SOURCE_DIR) + "/tools/demo.sh";
  const long hz = sysconf(_SC_CLK_TCK);

  std::vector<std::string> types;
  for (const auto& file : listDir(std::string(KORVA_SOURCE_DIR) + "/tools/demo.d")) {
    const std::string type = file.substr(0, file.rfind(".sh"));
    if (type == "lib") continue;  // the helpers every board file sources, not a board
    if (only.empty() || only.count(type)) types.push_back(type);
  }
  if (types.empty()) types.push_back("zrw");  // the system program's own board

  Figures bare;
  bare.name = "bare Fast DDS";
  auto bare_program = startTimed({build + "/bin/bare_participant"}, "ready", bare);
  std::this_thread::sleep_for(2s);
  measureMemory(bare);

  std::vector<Figures> rows;
  std::vector<std::string> board_totals;
  bool system_done = false;
  for (const auto& type : types) {
    // The board root and its simulators, without its programs: those are started here.
    Program board({demo, build, type, "--sim-only"});
    if (!board.waitFor("korva demo: simulators running", 60s)) {
      std::fprintf(stderr, "%s board did not come up:\n%s\n", type.c_str(), board.output().c_str());
      continue;
    }
    const std::string units = build + "/board/" + type + "/sim/units";
    // The manager starts the board's programs itself: measured on its own after them, so no
    // program runs twice, and what it started is stopped before the next board. The system program
    // is measured once but runs beside every board's programs, as on a board, so the libraries they
    // share with it count as shared, not private.
    std::vector<std::string> programs, managers, companions;
    for (const auto& unit : listDir(units)) {
      if (unit == "korva-nuv-system.service" && system_done) {
        companions.push_back(unit);
        continue;
      }
      (unit == "korva-nuv-manager.service" ? managers : programs).push_back(unit);
    }
    for (const bool manager_group : {false, true}) {
      const auto& group = manager_group ? managers : programs;
      std::vector<std::unique_ptr<Program>> running;
      std::vector<Figures> board_rows;
      if (!manager_group && !group.empty()) {
        for (const auto& unit : companions) {
          Figures unmeasured;
          running.push_back(startTimed({units + "/" + unit}, "Ready", unmeasured));
        }
      }
      for (const auto& unit : group) {
        const bool system = unit == "korva-nuv-system.service";
        Figures f;
        f.name = system ? "korva_nuv_system" : unit.substr(0, unit.rfind(".service")) + " (" + type + ")";
        running.push_back(startTimed({units + "/" + unit}, "Ready", f));
        board_rows.push_back(f);
        system_done = system_done || system;
      }
      if (group.empty()) continue;
      const std::string reset_daemon = units + "/korva-btn-reset-irq.service";
      const bool whole_board = manager_group && std::filesystem::exists(reset_daemon);
      if (whole_board) running.push_back(std::make_unique<Program>(std::vector<std::string>{reset_daemon}));
      std::this_thread::sleep_for(3s);
      if (rows.empty()) bare.ticks_before = cpuTicks(bare.pid);
      for (auto& f : board_rows) {
        measureMemory(f);
        f.ticks_before = cpuTicks(f.pid);
      }
      if (whole_board) {
        // The whole board at once: the manager, what it started, the reset-button daemon.
        std::string parts;
        double total = 0;
        std::vector<pid_t> pids;
        auto add = [&](const std::string& name, pid_t pid) {
          const double mb = pssMb(pid);
          total += mb;
          pids.push_back(pid);
          char buf[96];
          std::snprintf(buf, sizeof buf, "%s%s %.1f", parts.empty() ? "" : " + ", name.c_str(), mb);
          parts += buf;
        };
        add("manager", board_rows.front().pid);
        for (const pid_t pid : started(build + "/board/" + type + "/sim/run", build)) {
          char exe[4096];
          const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
          const std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
          add(path.substr(path.rfind('/') + 1), pid);
        }
        add("reset daemon", running.back()->pid());
        char line[160];
        std::snprintf(line, sizeof line, "%-8s alone %6.1f MB  total PSS %6.1f MB = ", type.c_str(), aloneMb(pids), total);
        board_totals.push_back(line + parts);
      }
      std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
      for (auto& f : board_rows) {
        f.cpu_percent = 100.0 * static_cast<double>(cpuTicks(f.pid) - f.ticks_before) / hz / cpu_seconds;
        rows.push_back(f);
      }
      if (bare.cpu_percent < 0) {
        bare.cpu_percent = 100.0 * static_cast<double>(cpuTicks(bare.pid) - bare.ticks_before) / hz / cpu_seconds;
      }
      for (auto& p : running) {
        p->signal(SIGTERM);
        p->wait(5s);
      }
      stopStarted(build + "/board/" + type + "/sim/run", build);
    }
    board.signal(SIGTERM);
    board.wait(5s);
  }

  std::printf("\n%-24s %7s %6s %8s %6s %7s %5s %8s %6s %6s\n", "program", "RSS MB", "x", "priv MB", "x",
              "shr MB", "libs", "ready ms", "x", "CPU %");
  print(bare, bare);
  for (const auto& f : rows) print(f, bare);
  std::printf("goals: each device program's private memory <= %.1fx, the system program's RSS <= %.1fx of the "
              "bare participant's, ready <= 3x\n", kDevicePrivateGoal, kSystemRssGoal);
  std::printf("\nboards with every program up (manager + the programs it started + reset-button daemon; alone: each\n"
              "process's private pages and each shared mapping once; PSS MB as the kernel splits it on this machine):\n");
  for (const auto& line : board_totals) std::printf("%s\n", line.c_str());
  return 0;
}
