// The fuzz entry over the committed seeds and fixed mutations of them, as an ordinary test.
#include <gtest/gtest.h>

#include <algorithm>

#include "../seed_files.hpp"
#include "cdr_fuzz_entry.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> read_seeds() { return korva_fuzz::read_seed_files(KORVA_CDR_CORPUS); }

TEST(CdrFuzzSeeds, EverySeedIsAccepted) {
  auto seeds = read_seeds();
  ASSERT_FALSE(seeds.empty());
  for (const Bytes& s : seeds) EXPECT_TRUE(korva_cdr_fuzz::run_one(s.data(), s.size()));
}

// Every cut, every byte forced to 0xFF, and a fixed stream of random flips per seed, under
// every fuzzed type: the entry traps on any inconsistency, the sanitizers on any over-read.
TEST(CdrFuzzSeeds, MutationsStayConsistent) {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto run = [](const Bytes& b) { korva_cdr_fuzz::run_one(b.data(), b.size()); };
  for (const Bytes& s : read_seeds()) {
    for (size_t len = 0; len < s.size(); ++len) run(Bytes(s.begin(), s.begin() + len));
    for (size_t i = 1; i < s.size(); ++i) {
      Bytes m = s;
      m[i] = 0xFF;
      run(m);
    }
    for (size_t type = 0; type < korva_cdr_fuzz::type_count(); ++type) {
      Bytes m = s;
      m[0] = static_cast<uint8_t>(type);
      run(m);
    }
    for (int k = 0; k < 2000; ++k) {
      Bytes m = s;
      m[1 + next() % (m.size() - 1)] ^= static_cast<uint8_t>(1u << (next() % 8));
      run(m);
    }
  }
}

}  // namespace
