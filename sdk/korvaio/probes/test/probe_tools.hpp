// What the families' process tests share: a tool's command line on the simulated board, its
// exit status, its output for a failure message, and a serial simulator on a board root's port.
#pragma once

#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "korva/sim/board_preload.hpp"
#include "korva/sim/board_root.hpp"
#include "probe_runner.hpp"

namespace korva::probe::test {

// build/bin/<name> with its arguments, under the board preload.
inline std::vector<std::string> tool(const std::string& name, std::vector<std::string> args = {}) {
  args.insert(args.begin(), std::string(KORVA_BIN_DIR) + "/" + name);
  return korva::sim::boardCommand(args);
}

// True when the program exited (not killed, not timed out) with this status.
inline bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

inline std::string context(const Run& run) { return "stdout:\n" + run.out() + "\nstderr:\n" + run.err(); }

// A fresh board root whose port links to a running simulator; the simulator stops first.
template <class Sim>
struct SerialBoard {
  korva::sim::BoardRoot root;
  Sim sim;
  template <class... Options>
  explicit SerialBoard(const std::string& port, Options&&... options) : sim(std::forward<Options>(options)...) {
    sim.port().linkInto(root.dir(), port);
    sim.start();
  }
};

}  // namespace korva::probe::test
