/*
 * Hands each libFuzzer input to run_one and ignores whether it was accepted.
 */
#include "cdr_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korva_cdr_fuzz::run_one(data, size);
  return 0;
}
