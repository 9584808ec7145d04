// How a test runs a program on the board simulator: prefix its command with these words.
//
//   korva::sim::BoardRoot root;   // with root.write("/sim/board.yaml", ...)
//   std::vector<std::string> cmd = korva::sim::boardCommand({KORVA_PROGRAM, "--flag"});
//   korva::sim::Program prog(cmd);
//
// Link korva_sim_board_env for the library's path. Under AddressSanitizer the runtime must come
// first in the link order; the preload is put after it by not checking that order.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace korva::sim {

inline std::vector<std::string> boardCommand(std::vector<std::string> command) {
  std::vector<std::string> cmd{"/usr/bin/env", std::string("LD_PRELOAD=") + KORVA_SIM_BOARD_LIBRARY};
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  cmd.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
#endif
  cmd.insert(cmd.end(), command.begin(), command.end());
  return cmd;
}

}  // namespace korva::sim
