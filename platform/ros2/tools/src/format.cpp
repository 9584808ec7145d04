/*
 * Writes scalars as Python's repr or PyYAML's dumper would. The float functions all lead to
 * python_float, which takes the shortest round-trip digits from std::to_chars and lays them out by
 * Python's rules; the float32 and YAML forms only prepare its input or adjust its result.
 * yaml_string picks among plain, single-quoted and double-quoted style by asking the helpers
 * whether the text would be read back as something else. Nothing here keeps state between calls
 * beyond compiled regexes.
 */
#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
// GCC 12 reports a false maybe-uninitialized inside <regex> under sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace korva_ros2_tools
{

std::string python_float(double v)
{
  if (std::isnan(v)) {
    return "nan";
  }
  if (std::isinf(v)) {
    return v < 0 ? "-inf" : "inf";
  }
  // Scientific form gives the digits and the exponent separately: 1234.5 becomes "1.2345e+03", so
  // digits is "12345" and exp is 3. The longest such text for a double has 24 characters, well
  // within the buffer.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci = [-]d[.ddd]e(+|-)XX
  const size_t e = sci.find('e');
  // The sign is read from the text, not by comparing v with 0, so negative zero keeps its sign and
  // prints as "-0.0".
  const bool neg = sci[0] == '-';
  std::string mant = sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') {
      digits += c;
    }
  }
  std::string out = neg ? "-" : "";
  if (exp >= -5 && exp < 16) {
    // Fixed notation, at least one digit after the point.
    if (exp >= 0) {
      // Digits up to the exponent form the integer part, padded when there are too few: 1234.5
      // splits into "1234" and "5", while 1e15 gets fifteen zeros and then ".0".
      std::string ip = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
      while (ip.size() < static_cast<size_t>(exp + 1)) {
        ip += '0';
      }
      std::string fp = digits.size() > static_cast<size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
      out += ip + "." + fp;
    } else {
      // For 0.00123 exp is -3, so two zeros go before the digits "123".
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
    // Python switches to exponent form below 1e-4.
    if (exp < -4) {
      // Reached for exp -5 alone: the fixed text just built is dropped and the exponent form below
      // starts again from the sign. 0.0001 stays fixed, 0.00001 becomes "1e-05".
      out = neg ? "-" : "";
    } else {
      return out;
    }
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += "." + digits.substr(1);
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return out + ebuf;
}

std::string python_float32(float v)
{
  if (std::isnan(v) || std::isinf(v)) {
    return python_float(v);
  }
  char buf[64];
  // The float overload yields the shortest digits for 32 bits. Read back as a double, 0.1f prints
  // as "0.1"; widening it directly would give 0.10000000149011612. to_chars writes no terminator,
  // so one is added for strtod.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  *res.ptr = '\0';
  return python_float(std::strtod(buf, nullptr));
}

std::string yaml_float(double v)
{
  if (std::isnan(v)) {
    return ".nan";
  }
  if (std::isinf(v)) {
    return v < 0 ? "-.inf" : ".inf";
  }
  std::string s = python_float(v);
  // A YAML 1.1 float needs a point, or the text reads back as a string: "1e-05" turns into
  // "1.0e-05", while "1.5e-05" is left alone.
  if (s.find('.') == std::string::npos && s.find('e') != std::string::npos) {
    s.replace(s.find('e'), 1, ".0e");
  }
  return s;
}

namespace
{

// YAML 1.1 implicit types PyYAML would resolve a plain scalar to.
bool looks_typed(const std::string & s)
{
  // regex_match must cover the whole text, so "yes" counts as typed and "yesterday" does not.
  // Being static, the patterns are compiled once, on the first call.
  static const std::regex kBool(
    "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const std::regex kNull("~|null|Null|NULL");
  static const std::regex kInt(
    "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
    "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  static const std::regex kFloat(
    "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
    "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return std::regex_match(s, kBool) || std::regex_match(s, kNull) || std::regex_match(s, kInt) ||
         std::regex_match(s, kFloat) || s == "=" || s == "<<";
}

bool needs_double_quotes(const std::string & s)
{
  // Bytes are compared unsigned; as signed char, UTF-8 bytes from 0x80 up would be negative and
  // pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

bool needs_quotes(const std::string & s)
{
  // The empty test comes first because s[0] and back() below need at least one character.
  if (s.empty() || looks_typed(s)) {
    return true;
  }
  if (s.compare(0, 3, "---") == 0 || s.compare(0, 3, "...") == 0) {
    return true;
  }
  const std::string indicators = "#,[]{}&*!|>'\"%@`";
  const char first = s[0];
  if (indicators.find(first) != std::string::npos) {
    return true;
  }
  // "-" or "- a" would start a sequence entry, whereas "-a" can stay plain.
  const bool next_space = s.size() == 1 || s[1] == ' ';
  if ((first == '?' || first == ':' || first == '-') && next_space) {
    return true;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') {
    return true;
  }
  return s.find(": ") != std::string::npos || s.find(" #") != std::string::npos;
}

// PyYAML's flow indicators: any of these keeps a scalar inside a flow collection from being
// plain ("?" or ":" only lead or follow in block style, where the checks above see them).
bool needs_quotes_in_flow(const std::string & s)
{
  return s.find_first_of(",?[]{}:") != std::string::npos;
}

}  // namespace

std::string yaml_string(const std::string & s, bool flow)
{
  // Control characters are settled first, since single-quoted YAML has no escapes to write them
  // with.
  if (needs_double_quotes(s)) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof(b), "\\x%02X", c);
            out += b;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  }
  if (!needs_quotes(s) && !(flow && needs_quotes_in_flow(s))) {
    return s;
  }
  std::string out = "'";
  for (char c : s) {
    out += c;
    // Doubling is the one escape inside single quotes.
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

std::string python_string(const std::string & s)
{
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Double quotes are chosen only when the text has a single quote and no double one. With both
  // present, single quotes stay and the inner ones get a backslash.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof(b), "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + q;
}

std::string python_bytes(const std::string & bytes)
{
  const bool double_quotes = bytes.find('\'') != std::string::npos &&
    bytes.find('"') == std::string::npos;
  const char quote = double_quotes ? '"' : '\'';
  std::string out = std::string("b") + quote;
  for (unsigned char b : bytes) {
    if (b == quote || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7f) {
      // Unlike python_string, which passes bytes from 0x80 up through as text, these are escaped
      // too: 0xff gives \xff.
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", b);
      out += buf;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + quote;
}

std::string python_bytes(unsigned char b)
{
  switch (b) {
    case '\'': return "b\"'\"";
    case '\\': return "b'\\\\'";
    case '\t': return "b'\\t'";
    case '\n': return "b'\\n'";
    case '\r': return "b'\\r'";
  }
  if (b < 0x20 || b >= 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "b'\\x%02x'", b);
    return buf;
  }
  return std::string("b'") + static_cast<char>(b) + "'";
}

}  // namespace korva_ros2_tools
