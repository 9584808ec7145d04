#include "ServoModeEdit.hpp"

#include <korva/hostio.hpp>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "korva_parameter.hpp"

namespace korva_servo {

namespace {

// End of the scalar that starts at pos: a quoted one ends at its closing quote, a plain one
// before a comment, the line's end or a flow indicator.
std::size_t scalarEnd(const std::string& text, std::size_t pos) {
  const char first = text[pos];
  if (first == '"' || first == '\'') {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      if (first == '"' && text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == first) {
        if (first == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;  // '' inside single quotes
          continue;
        }
        return i + 1;
      }
    }
    throw std::runtime_error("unterminated quoted node.mode");
  }
  std::size_t end = pos;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']') break;
    if (c == '#' && end > pos && (text[end - 1] == ' ' || text[end - 1] == '\t')) break;
    ++end;
  }
  while (end > pos && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return end;
}

}  // namespace

std::string withLaunchMode(const std::string& text, int mode) {
  YAML::Node mode_node;
  try {
    mode_node = YAML::Load(text)["node"]["mode"];
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("launch configuration does not parse: ") + e.what());
  }
  if (!mode_node.IsDefined() || !mode_node.IsScalar()) throw std::runtime_error("no scalar node.mode");
  const YAML::Mark mark = mode_node.Mark();
  if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size()) {
    throw std::runtime_error("node.mode has no place in the text");
  }
  const auto pos = static_cast<std::size_t>(mark.pos);
  std::string out = text;
  out.replace(pos, scalarEnd(text, pos) - pos, std::to_string(mode));
  // Only the one scalar may change: anything else is a fault of this edit, not a result.
  try {
    if (YAML::Load(out)["node"]["mode"].as<int>() != mode) throw std::runtime_error("mode not in place");
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("edited launch configuration is wrong: ") + e.what());
  }
  return out;
}

void writeLaunchMode(const std::string& host_path, int mode) {
  std::string text, reason;
  if (korva::hostio::readRegularFile(host_path, korva::hostio::kYamlFileLimit, text, &reason) != 0) {
    throw std::runtime_error("Unable to read " + reason);
  }
  KorvaCommon::writeFileAtomically(host_path, withLaunchMode(text, mode));
}

}  // namespace korva_servo
