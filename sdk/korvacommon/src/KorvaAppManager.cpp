/*
 * Shows TinyProcessLib running a function instead of a command line, with everything done inside
 * the constructor.
 */
#include "KorvaAppManager.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include <process.hpp>

namespace KorvaCommon {

KorvaAppManager::KorvaAppManager() {
  // std::endl empties the buffer before the fork; text left in it would be copied into the child.
  std::cout << std::endl << "Example 1c - Hello World through a function on Unix-like systems" << std::endl;
  TinyProcessLib::Process process(
      [] {
        // The flush is needed, as _exit does not write out buffered output.
        std::cout << "Hello World" << std::endl;
        // _exit: the forked copy must not run this process's exit handlers.
        _exit(0);
      },
      [](const char* bytes, size_t n) { std::cout << "Output from stdout: " << std::string(bytes, n); },
      nullptr, false, TinyProcessLib::Config());
  // Waits for the child to end.
  const int status = process.get_exit_status();
  std::cout << "Example 1c process returned: " << status << " (" << (status == 0 ? "success" : "failure")
            << ")" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

KorvaAppManager::~KorvaAppManager() {}

}  // namespace KorvaCommon
