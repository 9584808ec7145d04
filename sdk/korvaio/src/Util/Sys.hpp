// The board's identity (machine id + hardware uuid) and the readable name derived from it.
#pragma once

#include <string>
#include <vector>

namespace Identifiers {
extern std::vector<std::string> names;       // 2004 given names
extern std::vector<std::string> adjectives;  // 182 adjectives, alphabetical
}  // namespace Identifiers

// length random lower-case hex digits; reseeds the C library's generator.
std::string GenerateRandomString(int length);

namespace KorvaIO::Util::Sys {

// 64 characters: "/etc/machine-id" (32) then "/home/korva/.korva/hw_uuid" (32, created when
// missing). Throws std::filesystem::filesystem_error when the uuid folder cannot be made and
// std::runtime_error when either file cannot be read, holds fewer than 32 characters, or the
// uuid cannot be stored.
std::string probe_machine_id();
// adjective + separator + given name, stable for a given identity.
std::string GetMachineName(char separator);

}  // namespace KorvaIO::Util::Sys
