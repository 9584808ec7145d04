#pragma once

#include <cstddef>
#include <cstdint>

#include <korva_cdr/cdr.hpp>

namespace korva_cdr_fuzz {

// The types the fuzzer throws bytes at; the first input byte picks one (modulo the count).
size_t type_count();
const korva_cdr::MessageMembers* type_at(size_t index);

// Deserializes data[1..] as type_at(data[0]); when accepted, the message must re-encode to
// bytes that decode to the same encoding again. Traps on any inconsistency.
// Returns whether the input was accepted.
bool run_one(const uint8_t* data, size_t size);

}  // namespace korva_cdr_fuzz
