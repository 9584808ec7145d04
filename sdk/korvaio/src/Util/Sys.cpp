#include "Util/Sys.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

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
}  // namespace

std::string probe_machine_id() {
  std::string id = KorvaIO::Util::File::probe_read_file(kMachineIdFile);
  id.resize(32, '\0');
  if (!KorvaIO::Util::File::FileExists(kUuidFile)) {
    const std::string file = kUuidFile;
    const std::string folder = file.substr(0, file.rfind('/'));
    std::filesystem::create_directory(korva::hostio::path(folder));  // one level only
    KorvaIO::Util::File::WriteFile(file, GenerateRandomString(32).c_str());
  }
  id += KorvaIO::Util::File::probe_read_file(kUuidFile);
  id.resize(64, '\0');
  return id;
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
