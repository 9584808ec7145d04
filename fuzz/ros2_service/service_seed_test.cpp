// The service decoding entry over valid samples and deterministic damage to them.
#include <gtest/gtest.h>

#include <random>

#include "../seed_files.hpp"
#include "service_fuzz_entry.hpp"

TEST(ServiceFuzzSeeds, ValidDamagedAndRandomInputsAreHandled)
{
  std::mt19937 rng(1234);
  for (const auto & s : korva_service_fuzz::seeds()) {
    korva_service_fuzz::run_one(s.data(), s.size());
    for (size_t cut = 0; cut < s.size(); ++cut) {
      korva_service_fuzz::run_one(s.data(), cut);
    }
    for (int i = 0; i < 2000; ++i) {
      auto m = s;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        const size_t at = 1 + rng() % (m.size() - 1);
        m[at] = static_cast<uint8_t>(rng());
      }
      korva_service_fuzz::run_one(m.data(), m.size());
    }
  }
  // Huge counts claimed by a short sample.
  std::vector<uint8_t> huge{2, 0, 1, 0, 0, 0xff, 0xff, 0xff, 0x7f};
  korva_service_fuzz::run_one(huge.data(), huge.size());
  SUCCEED();
}

// The fuzzer starts from the committed corpus: it must hold exactly these seeds
// (service_write_seeds rewrites it).
TEST(ServiceFuzzSeeds, CommittedCorpusHoldsTheSeeds)
{
  EXPECT_EQ(korva_fuzz::read_seed_files(KORVA_SERVICE_CORPUS), korva_service_fuzz::seeds());
}
