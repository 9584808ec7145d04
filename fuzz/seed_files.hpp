// Seed corpora on disk: one file per input, read in name order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace korva_fuzz {

using Bytes = std::vector<uint8_t>;

inline std::vector<Bytes> read_seed_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> seeds;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// The body of a by-hand writer program: <program> DIR writes every named seed into DIR.
inline int write_seed_files(int argc, char** argv, const std::vector<std::pair<std::string, Bytes>>& seeds) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR" << std::endl;
    return 2;
  }
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(std::filesystem::path(argv[1]) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << "cannot write " << name << std::endl;
      return 1;
    }
  }
  return 0;
}

}  // namespace korva_fuzz
