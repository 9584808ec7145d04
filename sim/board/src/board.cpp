#include "korva/sim/board.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <korva/hostio.hpp>

#include "routes.hpp"

namespace korva::sim::board {
namespace detail {

Routes& routes() {
  static Routes* r = new Routes;  // outlives static destructors; interposers run until the end
  return *r;
}

}  // namespace detail

namespace {

std::map<std::string, KindFactory>& kinds() {
  static auto* k = new std::map<std::string, KindFactory>;
  return *k;
}

std::map<std::string, ChipFactory>& chips() {
  static auto* c = new std::map<std::string, ChipFactory>;
  return *c;
}

// Children the program starts (shells, tools) run without the simulator: one process owns the
// simulated board and its control sockets.
void leave_children_unsimulated() {
  const char* env = std::getenv("LD_PRELOAD");
  if (env == nullptr) return;
  std::string kept;
  const std::string all = env;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find_first_of(": ", pos);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(pos, end - pos);
    if (!item.empty() && item.find("libkorva_sim_board") == std::string::npos) {
      if (!kept.empty()) kept += ':';
      kept += item;
    }
    pos = end + 1;
  }
  if (kept.empty()) unsetenv("LD_PRELOAD");
  else setenv("LD_PRELOAD", kept.c_str(), 1);
}

}  // namespace

void add_kind(const char* name, KindFactory factory) { kinds()[name] = factory; }
void add_chip_model(const char* name, ChipFactory factory) { chips()[name] = factory; }

ChipFactory chip_model(const std::string& name) {
  auto it = chips().find(name);
  return it == chips().end() ? nullptr : it->second;
}

void Board::add_device(const std::string& system_path, std::shared_ptr<korva::hostio::FakeDevice> device,
                       unsigned major, unsigned minor) {
  korva::hostio::fake::add_device(system_path, detail::gated_device(*this, system_path, std::move(device)));
  detail::routes().devices[system_path] = {major, minor};
}

void Board::route_to_root(const std::string& system_path) { detail::routes().root_files.insert(system_path); }

void Board::write_file(const std::string& system_path, const std::string& content) const {
  const std::filesystem::path p = root_ + system_path;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

void Board::start_thread(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread inherits the full mask
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw std::runtime_error("cannot start a simulator thread");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

namespace detail {

// Builds the board the file describes. A broken file stops the program: a test or demo on a
// half-simulated board would only fail later and less clearly.
void load() {
  arm_interposers();
  leave_children_unsimulated();
  const std::string root = korva::hostio::root();
  if (root.empty()) return;
  // KORVA_SIM_BOARD names another file under the root, for a second simulated process on the
  // same board (the reset button beside a device program).
  const char* name = std::getenv("KORVA_SIM_BOARD");
  const std::string file = root + (name != nullptr && *name == '/' ? name : "/sim/board.yaml");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;

  static Board* board = new Board(root);  // lives as long as the process
  routes().root = root;
  size_t index = 0;
  std::string kind;
  try {
    const YAML::Node doc = YAML::LoadFile(file);
    const YAML::Node devices = doc["devices"];
    if (devices && !devices.IsSequence()) throw std::runtime_error("\"devices\" is not a list");
    for (const auto& entry : devices) {
      ++index;
      kind = required<std::string>(entry, "kind");
      auto it = kinds().find(kind);
      if (it == kinds().end()) throw std::runtime_error("unknown kind \"" + kind + "\"");
      it->second(entry, *board);
      kind.clear();
    }
    kind.clear();
    index = 0;
    watch_faults(*board);
  } catch (const std::exception& e) {
    if (index == 0) std::fprintf(stderr, "korva-sim-board: %s: %s\n", file.c_str(), e.what());
    else std::fprintf(stderr, "korva-sim-board: %s: device %zu%s%s%s: %s\n", file.c_str(), index,
                      kind.empty() ? "" : " (", kind.c_str(), kind.empty() ? "" : ")", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  routes().ready.store(true, std::memory_order_release);
}

}  // namespace detail
}  // namespace korva::sim::board
