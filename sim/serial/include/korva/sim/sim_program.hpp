// Start-up shared by the serial simulator programs: the command line (--root, --port and the
// program's own options), the port link under the board root, and serving until SIGINT/SIGTERM.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "korva/sim/pty_port.hpp"

namespace korva::sim {

struct SimOption {
  std::string name;  // "--rate"
  bool takes_value;
  std::function<void(const std::string& value)> set;  // value is empty for a flag
};

struct SimArgs {
  std::string root;  // empty: no link, only the slave path is printed
  std::string port;
};

// Parses argv into args (port keeps its default unless --port is given) and the program's own
// options. On an unknown option or a missing value prints usage to stderr and returns false.
bool parseSimArgs(int argc, char** argv, const std::string& usage, SimArgs& args,
                  const std::vector<SimOption>& own);

// Prints the slave path and, with a root, the link made there; then runs start(), waits for
// SIGINT or SIGTERM and runs stop(). Returns the program's exit status.
int serveUntilStopped(PtyPort& port, const SimArgs& args, const std::function<void()>& start,
                      const std::function<void()>& stop);

template <class Sim>
int serveUntilStopped(Sim& sim, const SimArgs& args)
{
  return serveUntilStopped(sim.port(), args, [&] { sim.start(); }, [&] { sim.stop(); });
}

}  // namespace korva::sim
