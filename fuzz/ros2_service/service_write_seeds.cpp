// Rewrites the seed corpus: service_write_seeds <corpus dir>. Not a test; run by hand when the
// seeds change.
#include <cstdio>

#include "../seed_files.hpp"
#include "service_fuzz_entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, korva_fuzz::Bytes>> named;
  for (const auto& s : korva_service_fuzz::seeds()) {
    char name[16];
    std::snprintf(name, sizeof name, "seed_%02zu", named.size());
    named.emplace_back(name, s);
  }
  return korva_fuzz::write_seed_files(argc, argv, named);
}
