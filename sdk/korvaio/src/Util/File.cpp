#include "Util/File.hpp"

#include <sys/stat.h>

#include <korva/hostio.hpp>

namespace KorvaIO::Util::File {

bool FileExists(std::string path) {
  struct stat st;
  return ::stat(korva::hostio::path(path).c_str(), &st) == 0;
}

std::string probe_read_file(std::string path) {
  std::ifstream in(korva::hostio::path(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(std::string path, const char* text) {
  std::ofstream out(korva::hostio::path(path), std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) return false;
  out << (text ? text : "");
  out.close();
  return !out.fail();
}

std::shared_ptr<std::ifstream> OpenFileStream(std::string path) {
  return std::make_shared<std::ifstream>(korva::hostio::path(path), std::ios::in | std::ios::binary);
}

std::stringstream ReadFromFileStream(std::shared_ptr<std::ifstream> stream) {
  std::stringstream s;
  if (stream && stream->good()) s << stream->rdbuf();
  return s;
}

uint16_t ReadUInt16FromFileStream(std::shared_ptr<std::ifstream> stream) {
  if (!stream) return 0;
  stream->seekg(0, std::ios::beg);
  uint16_t value = 0;
  *stream >> value;
  if (stream->fail()) return 0;
  return value;
}

}  // namespace KorvaIO::Util::File
