// Footprint of every device program that exists, each started on its demo board root, beside a
// bare Fast DDS participant in the same run: resident and private memory, shared-library count,
// exec-to-ready time and idle CPU, printed with their ratios to the bare participant and the goals
// they are held to; then each board's total proportional memory (PSS) with all its programs up:
// the manager, the programs it started (system and device) and the reset-button daemon.
// The board simulator preloaded into a program (and the libraries only it brings, such as the
// camera painter's) is no part of the product: its pages are counted apart. OpenCV's image codecs
// in the AprilTag component's container (libopencv_imgcodecs and the libraries only it brings) are
// the product's, but shown apart too, so that what is ours stands beside what OpenCV costs.
//   footprint_bench [--cpu-seconds N] [--types servo,imu,...]
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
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
  // The product's: without the simulator's pages, which are in sim_mb (private) and sim_rss_mb.
  double rss_mb = 0, private_mb = 0, shared_mb = 0, sim_mb = 0, sim_rss_mb = 0;
  size_t libs = 0;
  // Of the above: OpenCV's image codecs and what only they bring.
  double codecs_mb = 0;
  size_t codec_libs = 0;
  double ready_ms = -1;
  double cpu_percent = -1;
  pid_t pid = -1;
  long ticks_before = 0;
  // The bare participant's memory measured at the same moment, beside the same programs: a page
  // is private only while no other process maps it, so the baseline's library pages must be
  // shared as the measured program's are.
  double base_rss_mb = 0, base_private_mb = 0;
};

// One mapping of /proc/<pid>/smaps, in kB.
struct Mapping {
  std::string key;   // the file (device and inode, path), or the pid and range of an anonymous one
  std::string path;  // "" for anonymous mappings
  double rss = 0, private_kb = 0, shared_kb = 0, pss = 0;
};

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

std::vector<Mapping> mappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Mapping> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode >> path;
      Mapping m;
      m.path = inode != "0" ? path : "";
      m.key = inode != "0" ? dev + ":" + inode + " " + path : std::to_string(pid) + " " + range;
      out.push_back(m);
      continue;
    }
    if (out.empty()) continue;
    const double kb = std::atof(line.c_str() + line.find(':') + 1);
    if (line.rfind("Rss:", 0) == 0) out.back().rss += kb;
    if (line.rfind("Pss:", 0) == 0) out.back().pss += kb;
    if (line.rfind("Private_", 0) == 0) out.back().private_kb += kb;
    if (line.rfind("Shared_", 0) == 0) out.back().shared_kb += kb;
  }
  return out;
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  const auto c = std::filesystem::canonical(path, ec);
  return ec ? path : c.string();
}

// A file and the libraries it needs, resolved as the loader resolves them (by ldd), each once.
const std::set<std::string>& closure(const std::string& file) {
  static std::map<std::string, std::set<std::string>> known;
  auto [it, fresh] = known.try_emplace(file);
  if (!fresh) return it->second;
  it->second.insert(canonical(file));
  if (FILE* p = popen(("ldd '" + file + "' 2>/dev/null").c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      const std::string text(line);
      const auto arrow = text.find("=> /");
      if (arrow == std::string::npos) continue;
      const auto end = text.find(" (", arrow);
      it->second.insert(canonical(text.substr(arrow + 3, end == std::string::npos ? std::string::npos : end - arrow - 3)));
    }
    pclose(p);
  }
  return it->second;
}

// The libraries mapped into a process that only the libraries whose names start with one of
// prefixes bring: those and what they need that neither the program nor any other library it has
// loaded (its plugins included) needs, leaving out the libraries that load them (their other
// needs are mapped, and so counted, by themselves).
std::set<std::string> onlyBroughtBy(pid_t pid, const std::vector<Mapping>& maps,
                                    const std::vector<std::string>& prefixes) {
  std::set<std::string> mapped, named, simulator, product;
  for (const auto& m : maps) {
    if (m.path.find(".so") != std::string::npos) mapped.insert(m.path);
  }
  for (const auto& path : mapped) {
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const auto& prefix : prefixes) {
      if (name.rfind(prefix, 0) != 0) continue;
      named.insert(canonical(path));
      const auto& needs = closure(path);
      simulator.insert(needs.begin(), needs.end());
    }
  }
  if (simulator.empty()) return {};
  char exe[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  std::vector<std::string> roots;
  if (n > 0) roots.emplace_back(exe, static_cast<size_t>(n));
  for (const auto& path : mapped) {
    if (!simulator.count(path)) roots.push_back(path);
  }
  for (const auto& root : roots) {
    const auto& needs = closure(root);
    if (std::any_of(named.begin(), named.end(), [&](const std::string& lib) { return needs.count(lib) > 0; })) continue;
    product.insert(needs.begin(), needs.end());
  }
  std::set<std::string> only;
  for (const auto& path : mapped) {
    if (simulator.count(path) && !product.count(path)) only.insert(path);
  }
  return only;
}

// What only the board simulator brings into a process.
std::set<std::string> simulatorFiles(pid_t pid, const std::vector<Mapping>& maps) {
  return onlyBroughtBy(pid, maps, {"libkorva_sim_"});
}

void measureMemory(Figures& f) {
  const auto maps = mappings(f.pid);
  const auto simulator = simulatorFiles(f.pid, maps);
  const auto codecs = onlyBroughtBy(f.pid, maps, {"libopencv_imgcodecs"});
  double rss = 0, priv = 0, shared = 0, sim = 0, sim_rss = 0, codec = 0;
  std::set<std::string> libs, codec_libs;
  for (const auto& m : maps) {
    if (simulator.count(m.path)) {
      sim += m.private_kb;
      sim_rss += m.rss;
      continue;
    }
    rss += m.rss;
    priv += m.private_kb;
    shared += m.shared_kb;
    if (m.path.find(".so") != std::string::npos) libs.insert(m.path);
    if (codecs.count(m.path)) {
      codec += m.private_kb;
      codec_libs.insert(m.path);
    }
  }
  f.codecs_mb = codec / 1024.0;
  f.codec_libs = codec_libs.size();
  f.rss_mb = rss / 1024.0;
  f.private_mb = priv / 1024.0;
  f.shared_mb = shared / 1024.0;
  f.sim_mb = sim / 1024.0;
  f.sim_rss_mb = sim_rss / 1024.0;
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

// The line a unit's program prints once it is up: the device programs' "Ready"; the AprilTag
// component's container prints nothing of its own, the component its version once constructed.
std::string readyText(const std::string& unit) {
  return unit == "korva-app-loader.service" ? "version 7.0" : "Ready";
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

std::string goal(const Figures& f) {
  char buf[48];
  if (f.name == "korva_nuv_system") {
    std::snprintf(buf, sizeof buf, "RSS<=%.1fx %s", kSystemRssGoal, f.rss_mb <= kSystemRssGoal * f.base_rss_mb ? "ok" : "OVER");
  } else if (f.name.rfind("korva-nuv-", 0) == 0 && f.name.rfind("korva-nuv-manager", 0) != 0) {
    std::snprintf(buf, sizeof buf, "priv<=%.1fx %s", kDevicePrivateGoal,
                  f.private_mb <= kDevicePrivateGoal * f.base_private_mb ? "ok" : "OVER");
  } else {
    return "";
  }
  return buf;
}

void print(const Figures& f, double base_ready_ms) {
  char sim[16] = "    -";
  if (f.sim_rss_mb > 0) std::snprintf(sim, sizeof sim, "%5.1f", f.sim_mb);
  std::printf("%-30s %7.1f %6s %8.1f %6s %7.1f %s %5zu %8.0f %6s %6.2f  %s\n", f.name.c_str(), f.rss_mb,
              ratio(f.rss_mb, f.base_rss_mb).c_str(), f.private_mb, ratio(f.private_mb, f.base_private_mb).c_str(),
              f.shared_mb, sim, f.libs, f.ready_ms, ratio(f.ready_ms, base_ready_ms).c_str(), f.cpu_percent,
              goal(f).c_str());
}

struct BoardMemory {
  double pss_mb = 0, sim_pss_mb = 0;
};

// A process's PSS, the simulator's mappings apart.
BoardMemory pss(pid_t pid) {
  const auto maps = mappings(pid);
  const auto simulator = simulatorFiles(pid, maps);
  BoardMemory m;
  for (const auto& map : maps) (simulator.count(map.path) ? m.sim_pss_mb : m.pss_mb) += map.pss / 1024.0;
  return m;
}

// The board's memory as if it ran alone: every process's private pages, and each shared mapping
// (by file, or device and inode) once, at its largest; the simulator's mappings apart. PSS splits
// a page also with processes of this machine outside the board (other programs using the same
// system libraries), which a board does not have.
BoardMemory aloneMb(const std::vector<pid_t>& pids) {
  BoardMemory total;
  std::map<std::string, double> shared_kb, sim_shared_kb;
  for (const pid_t pid : pids) {
    const auto maps = mappings(pid);
    const auto simulator = simulatorFiles(pid, maps);
    std::map<std::string, double> mine, sim_mine;
    for (const auto& m : maps) {
      const bool sim = simulator.count(m.path) > 0;
      (sim ? total.sim_pss_mb : total.pss_mb) += m.private_kb / 1024.0;
      (sim ? sim_mine : mine)[m.key] += m.shared_kb;
    }
    for (const auto& [k, kb] : mine) shared_kb[k] = std::max(shared_kb[k], kb);
    for (const auto& [k, kb] : sim_mine) sim_shared_kb[k] = std::max(sim_shared_kb[k], kb);
  }
  for (const auto& entry : shared_kb) total.pss_mb += entry.second / 1024.0;
  for (const auto& entry : sim_shared_kb) total.sim_pss_mb += entry.second / 1024.0;
  return total;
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
  auto bare_program = startTimed({build + "/bin/bare_participant"}, "ready", bare);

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
        running.push_back(startTimed({units + "/" + unit}, readyText(unit), f));
        board_rows.push_back(f);
        system_done = system_done || system;
      }
      if (group.empty()) continue;
      const std::string reset_daemon = units + "/korva-btn-reset-irq.service";
      const bool whole_board = manager_group && std::filesystem::exists(reset_daemon);
      if (whole_board) running.push_back(std::make_unique<Program>(std::vector<std::string>{reset_daemon}));
      std::this_thread::sleep_for(3s);
      Figures base = bare;
      base.name = "bare Fast DDS (" + type + (manager_group ? ", mgr)" : ")");
      board_rows.insert(board_rows.begin(), base);
      for (auto& f : board_rows) {
        measureMemory(f);
        f.ticks_before = cpuTicks(f.pid);
      }
      for (auto& f : board_rows) {
        f.base_rss_mb = board_rows.front().rss_mb;
        f.base_private_mb = board_rows.front().private_mb;
      }
      if (whole_board) {
        // The whole board at once: the manager, what it started, the reset-button daemon.
        std::string parts;
        BoardMemory total;
        std::vector<pid_t> pids;
        auto add = [&](const std::string& name, pid_t pid) {
          const BoardMemory m = pss(pid);
          total.pss_mb += m.pss_mb;
          total.sim_pss_mb += m.sim_pss_mb;
          pids.push_back(pid);
          char buf[96];
          std::snprintf(buf, sizeof buf, "%s%s %.1f", parts.empty() ? "" : " + ", name.c_str(), m.pss_mb);
          parts += buf;
        };
        add("manager", board_rows[1].pid);
        for (const pid_t pid : started(build + "/board/" + type + "/sim/run", build)) {
          char exe[4096];
          const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
          const std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
          add(path.substr(path.rfind('/') + 1), pid);
        }
        add("reset daemon", running.back()->pid());
        const BoardMemory alone = aloneMb(pids);
        char line[200];
        std::snprintf(line, sizeof line, "%-8s alone %6.1f MB (simulator %.1f)  total PSS %6.1f MB (simulator %.1f) = ",
                      type.c_str(), alone.pss_mb, alone.sim_pss_mb, total.pss_mb, total.sim_pss_mb);
        board_totals.push_back(line + parts);
      }
      std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
      for (auto& f : board_rows) {
        f.cpu_percent = 100.0 * static_cast<double>(cpuTicks(f.pid) - f.ticks_before) / hz / cpu_seconds;
        rows.push_back(f);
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

  std::printf("\n%-30s %7s %6s %8s %6s %7s %5s %5s %8s %6s %6s\n", "program", "RSS MB", "x", "priv MB", "x",
              "shr MB", "sim", "libs", "ready ms", "x", "CPU %");
  for (const auto& f : rows) print(f, bare.ready_ms);
  for (const auto& f : rows) {
    if (f.codec_libs == 0) continue;
    std::printf("%s: of its %.1f private MB and %zu libraries, OpenCV's image codecs and what only they bring "
                "%.1f MB and %zu; the rest %.1f MB (%s of the bare participant) and %zu\n",
                f.name.c_str(), f.private_mb, f.libs, f.codecs_mb, f.codec_libs, f.private_mb - f.codecs_mb,
                ratio(f.private_mb - f.codecs_mb, f.base_private_mb).c_str(), f.libs - f.codec_libs);
  }
  std::printf("x: against the bare participant measured at the same moment (the row above the board's programs).\n"
              "sim: private MB in the board simulator's libraries (and those only they bring), left out of the\n"
              "other columns. goals: each device program's private memory <= %.1fx, the system program's RSS <=\n"
              "%.1fx of the bare participant's, ready <= 3x\n", kDevicePrivateGoal, kSystemRssGoal);
  std::printf("\nboards with every program up (manager + the programs it started + reset-button daemon; alone: each\n"
              "process's private pages and each shared mapping once; PSS MB as the kernel splits it on this machine;\n"
              "the simulator's libraries apart):\n");
  for (const auto& line : board_totals) std::printf("%s\n", line.c_str());
  return 0;
}
