// Runs the fuzz target over every seed file and over fixed mutations of them, so the ordinary
// test run covers the path without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: web_command_seed_run SEED_DIR" << std::endl;
    return 2;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());  // same order, same mutations, every run
  std::vector<std::string> seeds;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::cerr << "no seeds in " << argv[1] << std::endl;
    return 1;
  }
  // The dropped-frame lines would drown the output.
  (void)!std::freopen("/dev/null", "w", stderr);

  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t runs = 0;
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    ++runs;
    for (int i = 0; i < 3000; ++i) {
      std::string m = seed;
      switch (next() % 4) {
        case 0:  // flip bytes
          for (int k = 0; k < 1 + static_cast<int>(next() % 3) && !m.empty(); ++k) m[next() % m.size()] ^= static_cast<char>(1u << (next() % 8));
          break;
        case 1:  // cut
          m.resize(m.empty() ? 0 : next() % m.size());
          break;
        case 2:  // insert a random byte
          m.insert(m.begin() + static_cast<long>(m.empty() ? 0 : next() % (m.size() + 1)), static_cast<char>(next()));
          break;
        default:  // splice with another seed
          m += seeds[next() % seeds.size()].substr(0, next() % 16);
          break;
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
      ++runs;
    }
  }
  std::printf("%zu inputs, no fault\n", runs);
  return 0;
}
