// Rewrites the seed corpus: cdr_write_seeds <corpus dir>. Not a test; run by hand when the
// fuzzed types change.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cdr_seeds.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cdr_write_seeds DIR" << std::endl;
    return 2;
  }
  for (const auto& [name, bytes] : korva_cdr_fuzz::samples()) {
    std::ofstream out(std::filesystem::path(argv[1]) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << "cannot write " << name << std::endl;
      return 1;
    }
  }
  return 0;
}
