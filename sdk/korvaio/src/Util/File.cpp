/*
 * Resolves each path through the board root and reports failure by return value, empty text or
 * stream state; whole-file reads use a raw descriptor, writes and reusable streams the standard
 * library.
 */
#include "Util/File.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <korva/hostio.hpp>

namespace KorvaIO::Util::File {

bool FileExists(std::string path) {
  struct stat st;
  return ::stat(korva::hostio::path(path).c_str(), &st) == 0;
}

std::string probe_read_file(std::string path) {
  std::string text;
  ReadFile(std::move(path), text);
  return text;
}

bool ReadFile(std::string path, std::string& text) {
  text.clear();
  const int fd = ::open(korva::hostio::path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  ssize_t n = 0;
  // A folder opens, but its read fails with EISDIR.
  while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
    // A read interrupted by a signal is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // An error partway drops what was gathered, so false never comes with partial text.
  if (n < 0) text.clear();
  return n == 0;
}

bool WriteFile(std::string path, const char* text) {
  std::ofstream out(korva::hostio::path(path), std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) return false;
  out << (text ? text : "");
  // Buffered text may reach the file only here, so the failure check must follow.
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
  // seekg clears an end-of-file mark but not a failure; after one, the caller must call clear()
  // first.
  stream->seekg(0, std::ios::beg);
  uint16_t value = 0;
  *stream >> value;
  // 70000 does not fit 16 bits and also ends here.
  if (stream->fail()) return 0;
  return value;
}

}  // namespace KorvaIO::Util::File
