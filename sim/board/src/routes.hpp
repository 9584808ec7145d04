// What the interposers route, filled by the loader before main() and read-only afterwards.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace korva::sim::board::detail {

struct Routes {
  std::string root;
  std::map<std::string, std::pair<unsigned, unsigned>> devices;  // system path -> major, minor
  std::set<std::string> root_files;
  std::atomic<bool> ready{false};
};

Routes& routes();

// Lets the interposers reach hostio and the routes; until then they only forward.
void arm_interposers();

}  // namespace korva::sim::board::detail
