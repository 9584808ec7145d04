// What the interposers route, filled by the loader before main() and read-only afterwards.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <korva/sim/board.hpp>

namespace korva::sim::board::detail {

struct Routes {
  std::string root;
  std::map<std::string, std::pair<unsigned, unsigned>> devices;  // system path -> major, minor
  std::set<std::string> root_files;
  std::atomic<bool> ready{false};
};

Routes& routes();

// A device whose opens and files go through the fault of path (faults.cpp).
std::shared_ptr<korva::hostio::FakeDevice> gated_device(const Board& board, const std::string& path,
                                                        std::shared_ptr<korva::hostio::FakeDevice> device);
// Reads "<root>/sim/faults" now and again whenever it changes, on a simulator thread.
void watch_faults(Board& board);
// True while a file (not a fake) is failing or slow; then file_gate(fd) gives what a libc read
// or write on fd meets: 0 after any wait, or the errno it fails with.
bool file_faults_set();
int file_gate(int fd);

// Lets the interposers reach hostio and the routes; until then they only forward.
void arm_interposers();

}  // namespace korva::sim::board::detail
