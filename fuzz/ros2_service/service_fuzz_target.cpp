/*
 * Passes each libFuzzer input to run_one, selector byte included.
 */
#include <cstddef>
#include <cstdint>

#include "service_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  korva_service_fuzz::run_one(data, size);
  return 0;
}
