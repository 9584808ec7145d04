#include "Util/Sys.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Util/File.hpp"

std::string GenerateRandomString(int length) {
  static const char alphanum[] = "0123456789abcdef";
  std::srand(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string s;
  for (int i = 0; i < length; ++i) s += alphanum[std::rand() & 15];
  return s;
}

namespace KorvaIO::Util::Sys {
namespace {
const char* const kMachineIdFile = "/etc/machine-id";
const char* const kUuidFile = "/home/korva/.korva/hw_uuid";

// The first 32 characters of an identity file; an identity with fewer (missing, unreadable or
// torn) would give the board another id and name, so it is refused.
std::string ReadIdentity(const std::string& path) {
  std::string text, reason;
  // Not blocking and bounded: a FIFO or a huge file in its place must not hold the caller.
  if (korva::hostio::readStartFile(path, korva::hostio::kSmallFileLimit, text, &reason) != 0) {
    throw std::runtime_error("cannot read " + reason);
  }
  if (text.size() < 32) throw std::runtime_error(path + " holds no 32-character identity");
  text.resize(32);
  return text;
}

}  // namespace

std::string probe_machine_id() {
  if (!KorvaIO::Util::File::FileExists(kUuidFile)) {
    const std::string file = kUuidFile;
    const std::string folder = file.substr(0, file.rfind('/'));
    std::filesystem::create_directory(korva::hostio::path(folder));  // one level only
    // Atomic: a crash mid-write must not leave an empty uuid that later calls would refuse.
    korva::hostio::removeStaleTemporaries(file);
    // A link that leads nowhere is kept beside the new identity: it may be the old one's way.
    const auto aside = korva::hostio::setAside(file);
    if (!aside.kept) throw std::runtime_error(file + " " + aside.note);
    korva::hostio::writeFileAtomically(file, GenerateRandomString(32));
    if (!aside.note.empty()) std::cerr << file << " cannot be read; " << aside.note << ", a new one written" << std::endl;
  }
  const std::string machine = ReadIdentity(kMachineIdFile);
  return machine + ReadIdentity(kUuidFile);
}

std::string GetMachineName(char separator) {
  const std::string id = probe_machine_id();
  std::srand(static_cast<unsigned>(std::hash<std::string>{}(id)));
  const std::string& name =
      Identifiers::names[static_cast<unsigned>(std::rand()) % Identifiers::names.size()];
  const std::string& adjective =
      Identifiers::adjectives[static_cast<unsigned>(std::rand()) % Identifiers::adjectives.size()];
  return adjective + separator + name;
}

}  // namespace KorvaIO::Util::Sys
