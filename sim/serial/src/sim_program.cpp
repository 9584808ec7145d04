/*
 * Shared frame of the simulator programs: parseSimArgs fills the settings from the command line,
 * then serveUntilStopped prints the port's path, starts the simulator and waits for SIGINT or
 * SIGTERM before stopping it.
 */
#include "korva/sim/sim_program.hpp"

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace korva::sim {

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

bool parseSimArgs(int argc, char** argv, const std::string& usage, SimArgs& args,
                  const std::vector<SimOption>& own)
{
  std::vector<SimOption> all = own;
  all.push_back({"--root", true, [&](const std::string& v) { args.root = v; }});
  all.push_back({"--port", true, [&](const std::string& v) { args.port = v; }});
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const SimOption* opt = nullptr;
    // The last match wins, so the built-in --root and --port override entries of the same name in
    // own.
    for (const auto& o : all)
      if (o.name == a) opt = &o;
    if (!opt) {
      std::cerr << "unknown option " << a << "\n" << usage;
      return false;
    }
    if (!opt->takes_value) {
      opt->set({});
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << a << "\n" << usage;
      return false;
    }
    // The next argument is taken as the value even if it looks like an option.
    opt->set(argv[++i]);
  }
  return true;
}

int serveUntilStopped(PtyPort& port, const SimArgs& args, const std::function<void()>& start,
                      const std::function<void()>& stop)
{
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // endl flushes, so a program reading this through a pipe gets the path before the simulator
  // starts.
  std::cout << port.slavePath() << std::endl;
  if (!args.root.empty()) std::cout << port.linkInto(args.root, args.port) << std::endl;
  start();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop();
  return 0;
}

}  // namespace korva::sim
