// Bytes from the network as service requests and replies: decode, and answer parameter
// requests against a small parameter store. Nothing may crash or throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korva_service_fuzz
{

// data[0] picks the type; the rest is the CDR sample.
void run_one(const uint8_t * data, size_t size);

// Valid samples of each type, as run_one inputs.
std::vector<std::vector<uint8_t>> seeds();

}  // namespace korva_service_fuzz
