#include "korva_parameter.hpp"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace KorvaCommon {

void KorvaParameter::set(std::string) {}
void KorvaParameter::set(int) {}
void KorvaParameter::setDouble(double) {}
void KorvaParameter::setBool(bool) {}

KorvaIntParameter::KorvaIntParameter(std::string name, int min, int max, int value, std::string description)
    : min(min), max(max) {
  type = "int";
  this->name = std::move(name);
  this->description = std::move(description);
  set(value);
}

void KorvaIntParameter::set(int v) {
  value = v;
  if (value < min) value = min;
  if (value > max) value = max;
}

bool KorvaIntParameter::validate(int candidate) { return min <= candidate && candidate <= max; }

KorvaDoubleParameter::KorvaDoubleParameter(std::string name, double min, double max, double value,
                                           std::string description)
    : min(min), max(max) {
  type = "double";
  this->name = std::move(name);
  this->description = std::move(description);
  set(value);
}

void KorvaDoubleParameter::set(double x) {
  // NaN fails every comparison; stored, it would pass into the control loops and the file.
  value = std::isnan(x) ? min : x;
  if (value < min) value = min;
  if (value > max) value = max;
}

bool KorvaDoubleParameter::validate(double candidate) {
  return std::isfinite(candidate) && candidate >= min && candidate <= max;
}

KorvaBoolParameter::KorvaBoolParameter(std::string name, bool value, std::string description) {
  type = "bool";
  this->name = std::move(name);
  this->description = std::move(description);
  set(value);
}

void KorvaBoolParameter::set(bool v) { value = v; }

KorvaStringParameter::KorvaStringParameter(std::string name, std::string value, std::string options_text,
                                           std::string description)
    : options_text(std::move(options_text)) {
  type = "string";
  this->name = std::move(name);
  this->description = std::move(description);
  options = splitOptions(this->options_text, separator);
  for (const auto& option : options) std::cout << "valid option: " << option << std::endl;
  set(std::move(value));
}

void KorvaStringParameter::set(std::string v) { value = validate(v) ? std::move(v) : options.front(); }

bool KorvaStringParameter::validate(std::string candidate) {
  if (options_text.empty()) return true;  // no list: the parameter takes any text
  for (const auto& option : options) {
    if (option == candidate) return true;
  }
  return false;
}

std::vector<std::string> splitOptions(const std::string& options_text, char separator) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto pos = options_text.find(separator, start);
    if (pos == std::string::npos) {
      out.push_back(options_text.substr(start));
      return out;
    }
    out.push_back(options_text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string optionsConstraint(const std::string& options_text) {
  auto items = splitOptions(options_text);
  if (!items.empty() && items.back().empty()) items.pop_back();
  std::string text = "Valid options: ";
  for (const auto& item : items) text += item + " ";
  return text;
}

namespace {

void setBlockStyle(YAML::Node node) {
  if (!node.IsMap() && !node.IsSequence()) return;
  node.SetStyle(YAML::EmitterStyle::Block);
  for (auto it = node.begin(); it != node.end(); ++it) setBlockStyle(node.IsMap() ? it->second : *it);
}

}  // namespace

std::string emitParamTree(const YAML::Node& tree) {
  YAML::Node copy = YAML::Clone(tree);
  setBlockStyle(copy);
  YAML::Emitter out;
  out << copy;
  std::string text = out.c_str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& text, int mode) {
  std::string dir_buf = path;
  const std::string dir = ::dirname(dir_buf.data());
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error(errnoText("Unable to create a temporary file beside", path));

  // The new file takes the old one's mode and owner (a script stays executable, a root-owned
  // file stays root's).
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  mode_t file_mode = existed ? (st.st_mode & 07777) : 0644;
  if (mode >= 0) file_mode = static_cast<mode_t>(mode) & 07777;
  ::fchmod(fd, file_mode);
  if (existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only root may give a file away; a file we could write keeps our ownership then.
  }

  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string reason = errnoText("Unable to write", tmpl);
      ::close(fd);
      ::unlink(tmpl.c_str());
      throw std::runtime_error(reason);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string reason = errnoText("Unable to sync", tmpl);
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw std::runtime_error(reason);
  }
  if (::close(fd) != 0) {
    std::string reason = errnoText("Unable to close", tmpl);
    ::unlink(tmpl.c_str());
    throw std::runtime_error(reason);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    std::string reason = errnoText("Unable to replace", path);
    ::unlink(tmpl.c_str());
    throw std::runtime_error(reason);
  }
  // The rename itself must survive a power cut too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void writeParamFileAtomically(const std::string& path, const YAML::Node& tree) {
  writeFileAtomically(path, emitParamTree(tree));
}

void removeStaleParamTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  // mkstemp's names: the file's name, a dot and six letters or digits.
  const std::string prefix = file.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool generated = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      generated = generated && std::isalnum(static_cast<unsigned char>(name[i]));
    }
    std::error_code ignored;
    if (generated && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace KorvaCommon
