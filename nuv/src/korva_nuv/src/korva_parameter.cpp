/*
 * Keeps typed parameter records within their limits and reads and writes the YAML parameter file.
 * The records' constructors pass the first value through the same set() as later changes, so a
 * stored value obeys the range or option list from the start. set() corrects a bad value, whereas
 * validate() only judges a candidate and changes nothing. File access goes through korva::hostio,
 * with failures on reading turned into YAML exceptions.
 */
#include "korva_parameter.hpp"

#include "korva/hostio.hpp"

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

// The base setters do nothing, so a call to one that a record type does not override leaves the
// record unchanged.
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

// Out-of-range values move to the nearest limit: with 0 to 10, 15 is stored as 10 and -3 as 0.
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
  // Infinities are caught here too and end up at the limit on their side.
  if (value < min) value = min;
  if (value > max) value = max;
}

// Stricter than set(): NaN and infinities are refused instead of being replaced.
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
  // Must come before the first set(), which looks the value up in options and falls back on its
  // first entry.
  options = splitOptions(this->options_text, separator);
  for (const auto& option : options) std::cout << "valid option: " << option << std::endl;
  set(std::move(value));
}

// A value outside the list becomes the first option: "c" with "a|b" is stored as "a". front() is
// valid because splitOptions returns at least one entry.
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
      // The rest after the last separator is added even when empty, so the result is never an
      // empty vector: "a|b|" gives "a", "b" and "".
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

// A YAML::Node is a handle to shared data, so styling this by-value copy changes the tree itself.
// Scalars end the recursion, and of a map only the values are visited.
void setBlockStyle(YAML::Node node) {
  if (!node.IsMap() && !node.IsSequence()) return;
  node.SetStyle(YAML::EmitterStyle::Block);
  for (auto it = node.begin(); it != node.end(); ++it) setBlockStyle(node.IsMap() ? it->second : *it);
}

}  // namespace

std::string emitParamTree(const YAML::Node& tree) {
  // Cloned because the style change would otherwise reach the caller's tree.
  YAML::Node copy = YAML::Clone(tree);
  setBlockStyle(copy);
  YAML::Emitter out;
  out << copy;
  std::string text = out.c_str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

void writeFileAtomically(const std::string& path, const std::string& text, int mode) {
  korva::hostio::replaceFileAtomically(path, text, mode);
}

YAML::Node loadYamlFile(const std::string& host_path) {
  std::string text;
  std::string reason;
  const int error = korva::hostio::readRegularFile(host_path, korva::hostio::kYamlFileLimit, text, &reason,
                                                   korva::hostio::system_path(host_path));
  // Split off from the other errors so that a caller can tell an absent file from one that cannot
  // be used; both exceptions derive from YAML::Exception.
  if (error == ENOENT) throw YAML::BadFile(host_path);
  if (error != 0) throw UnreadableFile(error, reason);
  // An empty file is no error here: it yields a null node, which callers must expect.
  return YAML::Load(text);
}

void writeParamFileAtomically(const std::string& path, const YAML::Node& tree) {
  // The tree is turned into text completely before the file is touched, so an exception while
  // emitting leaves the old file in place.
  writeFileAtomically(path, emitParamTree(tree));
}

void removeStaleParamTemporaries(const std::string& path) { korva::hostio::removeStaleTemporariesAt(path); }

}  // namespace KorvaCommon
