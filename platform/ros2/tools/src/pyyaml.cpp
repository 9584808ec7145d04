/*
 * Loads YAML text through yaml-cpp and turns its nodes into Python-like values and text, reading
 * plain scalars by YAML 1.1 rules. Scalar nodes pass from py_value() to py_scalar(), which tries
 * null words, booleans, integers and floats before it settles on a string. Lists and maps become a
 * PyValue that carries just their kind, so code that prints their contents walks the YAML node
 * itself. py_str() prints a node, py_type_name() names its Python type, and py_load() parses a
 * whole text and keeps the top-level value and list items.
 */
#include "pyyaml.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "format.hpp"

namespace korva_ros2_tools
{

namespace
{

bool one_of(const std::string & s, std::initializer_list<const char *> words)
{
  for (const char * w : words) {
    if (s == w) {
      return true;
    }
  }
  return false;
}

// True if the rest of s, starting at from, is non-empty and made up of allowed characters. The
// non-empty rule is what refuses a bare prefix such as "0x".
bool digits(const std::string & s, size_t from, const char * allowed)
{
  if (from >= s.size()) {
    return false;
  }
  for (size_t k = from; k < s.size(); ++k) {
    if (!std::strchr(allowed, s[k])) {
      return false;
    }
  }
  return true;
}

std::string without_underscores(const std::string & s)
{
  std::string out;
  for (char c : s) {
    if (c != '_') {
      out += c;
    }
  }
  return out;
}

// YAML 1.1's int forms: 0b..., 0x..., 0... (octal), decimal, and base 60 (1:30).
bool resolve_int(const std::string & text, PyValue & out)
{
  // Base and digits are settled on the body without its sign; the sign is applied at the end. out
  // is written only on success, so py_scalar() can hand the same value on to resolve_float().
  size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const bool minus = text[0] == '-';
  const std::string body = text.substr(at);
  int base = 10;
  std::string number;
  if (body.compare(0, 2, "0b") == 0 && digits(body, 2, "01_")) {
    base = 2, number = body.substr(2);
  } else if (body.compare(0, 2, "0x") == 0 && digits(body, 2, "0123456789abcdefABCDEF_")) {
    // A leading zero means octal: 010 gives 8, while 089 fits no branch and ends up as text.
    base = 16, number = body.substr(2);
  } else if (body.size() > 1 && body[0] == '0' && digits(body, 1, "01234567_")) {
    base = 8, number = body.substr(1);
  } else if (body == "0" || (!body.empty() && body[0] >= '1' && body[0] <= '9' &&
    digits(body, 0, "0123456789_")))
  {
    number = body;
  } else if (!body.empty() && body[0] >= '1' && body[0] <= '9' &&
    body.find(':') != std::string::npos && digits(body, 0, "0123456789_:"))
  {
    // Base 60: each part after the first is 0-59.
    int64_t value = 0;
    // start equals body.size() after a trailing colon, so the loop runs once more, finds an empty
    // part and refuses "1:". Without a trailing colon, start ends one past the size.
    size_t start = 0;
    bool first = true;
    while (start <= body.size()) {
      const size_t colon = std::min(body.find(':', start), body.size());
      const std::string part = without_underscores(body.substr(start, colon - start));
      if (part.empty() || (!first && (part.size() > 2 || std::atoi(part.c_str()) > 59))) {
        return false;
      }
      // Each step shifts the total by 60 and adds the part: 1:30:15 goes 1, 90, 5415. A total past
      // 64 bits is refused.
      if (__builtin_mul_overflow(value, 60, &value) ||
        __builtin_add_overflow(value, std::atoll(part.c_str()), &value))
      {
        return false;
      }
      first = false;
      start = colon + 1;
    }
    out.kind = PyValue::Int;
    out.i = minus ? -value : value;
    return true;
  } else {
    return false;
  }
  number = without_underscores(number);
  // Underscores count as digits above, so "0x_" gets this far with nothing left to convert.
  if (number.empty()) {
    return false;
  }
  errno = 0;
  char * end = nullptr;
  // A negative number may be one larger in magnitude, since int64_t reaches -9223372036854775808.
  // Subtracting from zero while still unsigned avoids negating a signed value that has no positive
  // counterpart.
  const unsigned long long v = std::strtoull(number.c_str(), &end, base);
  if (errno != 0 || *end != '\0' ||
    v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + (minus ? 1 : 0))
  {
    return false;  // past 64 bits: left as text
  }
  out.kind = PyValue::Int;
  out.i = minus ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// YAML 1.1's floats: a dot is needed, an exponent has a sign; .inf, .nan; base 60 with a dot.
bool resolve_float(const std::string & text, PyValue & out)
{
  // Only the sign is dropped here; the case is kept, so just the three listed spellings match. The
  // .nan test below uses the whole text, so "-.nan" stays a string.
  const std::string lower_inf = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  if (one_of(lower_inf, {".inf", ".Inf", ".INF"})) {
    out.kind = PyValue::Float;
    out.f = text[0] == '-' ? -std::numeric_limits<double>::infinity() :
      std::numeric_limits<double>::infinity();
    return true;
  }
  if (one_of(text, {".nan", ".NaN", ".NAN"})) {
    out.kind = PyValue::Float;
    out.f = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const std::string body = text.substr(at);
  const size_t dot = body.find('.');
  if (dot == std::string::npos || body.find(':') != std::string::npos) {
    return false;
  }
  const size_t e = body.find_first_of("eE");
  const std::string mantissa = body.substr(0, e);
  const std::string before = mantissa.substr(0, dot), after = mantissa.substr(dot + 1);
  // [0-9][0-9_]*.[0-9_]* or .[0-9_]+
  if (before.empty() ? !digits(after, 0, "0123456789_") :
    !(before[0] >= '0' && before[0] <= '9' && digits(before, 0, "0123456789_") &&
    (after.empty() || digits(after, 0, "0123456789_"))))
  {
    return false;
  }
  // 1.5e+3 gives 1500, but 1.5e3 has no exponent sign and stays a string.
  if (e != std::string::npos) {
    const std::string exponent = body.substr(e + 1);
    if (exponent.size() < 2 || (exponent[0] != '-' && exponent[0] != '+') ||
      !digits(exponent, 1, "0123456789"))
    {
      return false;
    }
  }
  out.kind = PyValue::Float;
  out.f = std::strtod(without_underscores(text).c_str(), nullptr);
  return true;
}

// Declared early because py_repr() and items_text() call each other to print nested lists and
// maps.
std::string py_repr(const YAML::Node & node);

std::string items_text(const YAML::Node & node)
{
  std::string out;
  bool first = true;
  for (const auto & item : node) {
    out += first ? "" : ", ";
    first = false;
    if (node.IsMap()) {
      out += py_repr(item.first) + ": " + py_repr(item.second);
    } else {
      out += py_repr(item);
    }
  }
  return out;
}

// repr picks the python_string() form for strings, as used inside containers; otherwise the text
// comes out as it is. Lists and maps must be handled by the caller, as v holds none of their
// items.
std::string value_text(const PyValue & v, bool repr)
{
  switch (v.kind) {
    case PyValue::None: return "None";
    case PyValue::Bool: return v.b ? "True" : "False";
    case PyValue::Int: return std::to_string(v.i);
    case PyValue::Float: return python_float(v.f);
    default: return repr ? python_string(v.s) : v.s;
  }
}

std::string py_repr(const YAML::Node & node)
{
  if (node.IsSequence()) {
    return "[" + items_text(node) + "]";
  }
  if (node.IsMap()) {
    return "{" + items_text(node) + "}";
  }
  return value_text(py_value(node), true);
}

}  // namespace

// Quoted text skips all the tests below, so "yes" in quotes stays a string while a plain yes
// becomes True.
PyValue py_scalar(const std::string & text, bool quoted)
{
  PyValue v;
  if (quoted) {
    v.kind = PyValue::Str;
    v.s = text;
    return v;
  }
  if (text.empty() || one_of(text, {"~", "null", "Null", "NULL"})) {
    return v;
  }
  if (one_of(text, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    v.kind = PyValue::Bool;
    v.b = true;
    return v;
  }
  if (one_of(text, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    v.kind = PyValue::Bool;
    return v;
  }
  // Both leave v untouched when they refuse the text, so it can still become a string below.
  if (resolve_int(text, v) || resolve_float(text, v)) {
    return v;
  }
  v.kind = PyValue::Str;
  v.s = text;
  return v;
}

PyValue py_value(const YAML::Node & node)
{
  PyValue v;
  if (node.IsSequence()) {
    v.kind = PyValue::List;
  } else if (node.IsMap()) {
    v.kind = PyValue::Dict;
  } else if (node.IsScalar()) {
    // yaml-cpp tags a quoted scalar "!", a plain one "?".
    const std::string & tag = node.Tag();
    // An explicit string tag counts as quoting: !!str 12 stays the text "12". Other tags are not
    // consulted.
    v = py_scalar(node.Scalar(), tag == "!" || tag == "tag:yaml.org,2002:str");
  }
  // A null node matches no branch and comes back as the default PyValue.
  return v;
}

// A string on its own prints bare, but the same string inside a list or map goes through
// py_repr().
std::string py_str(const YAML::Node & node)
{
  if (node.IsSequence() || node.IsMap()) {
    return py_repr(node);
  }
  return value_text(py_value(node), false);
}

std::string py_type_name(const YAML::Node & node)
{
  switch (py_value(node).kind) {
    case PyValue::None: return "NoneType";
    case PyValue::Bool: return "bool";
    case PyValue::Int: return "int";
    case PyValue::Float: return "float";
    case PyValue::Str: return "str";
    case PyValue::List: return "list";
    case PyValue::Dict: return "dict";
  }
  return "object";
}

PyLoaded py_load(const std::string & text)
{
  PyLoaded out;
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception &) {
    return out;
  }
  // Set once Load() has returned, so empty text, which loads as a null node, differs from text
  // that fails to parse.
  out.parsed = true;
  out.value = py_value(node);
  // Items go one level deep: for [1, [2, 3]] the second item has kind List but not its numbers. A
  // top-level map adds no items.
  if (node.IsSequence()) {
    for (const auto & item : node) {
      out.items.push_back(py_value(item));
    }
  }
  return out;
}

}  // namespace korva_ros2_tools
