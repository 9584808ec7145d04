#include <rclcpp/detail/resolve_parameter_overrides.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace rclcpp
{
namespace detail
{

namespace
{

enum class Kind { Bool, Integer, Double, String };

// kind says which value field counts; s holds the original text whatever the kind.
struct Scalar
{
  Kind kind;
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  std::string s;
};

bool one_of(const std::string & v, std::initializer_list<const char *> words)
{
  for (const char * w : words) {
    if (v == w) {
      return true;
    }
  }
  return false;
}

// Tries bool, integer and double in that order and falls back to string, so text that fits no
// other type is kept and not rejected.
Scalar type_scalar(const std::string & v, bool quoted)
{
  Scalar out;
  out.kind = Kind::String;
  out.s = v;
  // Quoting is how a user forces a string: "5" in quotes stays text, while a bare 5 becomes an
  // integer.
  if (quoted || v.empty()) {
    return out;
  }
  if (one_of(v, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) {
    out.kind = Kind::Bool;
    out.b = true;
    return out;
  }
  if (one_of(v, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) {
    out.kind = Kind::Bool;
    out.b = false;
    return out;
  }
  char * end = nullptr;
  errno = 0;
  // Base 0 reads prefixes: 0x10 gives 16 and 010 gives 8. The whole text must be used up, so 10ms
  // is no integer; a number too large for long long sets errno and is tried as a double.
  long long iv = std::strtoll(v.c_str(), &end, 0);
  if (errno == 0 && end != v.c_str() && *end == '\0') {
    out.kind = Kind::Integer;
    out.i = iv;
    return out;
  }
  double dv = 0.0;
  errno = 0;
  end = nullptr;
  if (one_of(v, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
      "-.inf", "-.Inf", "-.INF"}))
  {
    // strtod doesn't know YAML's leading dot. For "-.inf" the scan stops at "inf", and the minus
    // it skipped is put back afterwards.
    const char * p = v.c_str();
    while (*p && !std::isalpha(static_cast<unsigned char>(*p))) {
      ++p;
    }
    dv = std::strtod(p, &end);
    if (v[0] == '-') {
      dv = -dv;
    }
  } else {
    dv = std::strtod(v.c_str(), &end);
    if (end == v.c_str()) {
      // Null marks that nothing was converted, which the check below needs to keep the value a
      // string.
      end = nullptr;
    }
  }
  if (errno == 0 && end != nullptr && *end == '\0') {
    out.kind = Kind::Double;
    out.d = dv;
  }
  return out;
}

Scalar type_node(const YAML::Node & node)
{
  // yaml-cpp tags quoted scalars "!"; the second tag is what an explicit !!str yields.
  return type_scalar(node.Scalar(), node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str");
}

ParameterValue from_yaml(const YAML::Node & node)
{
  // An empty value, as in "name:=", arrives here as null and becomes an empty string.
  if (node.IsNull()) {
    return ParameterValue(std::string());
  }
  if (node.IsScalar()) {
    Scalar s = type_node(node);
    switch (s.kind) {
      case Kind::Bool: return ParameterValue(s.b);
      case Kind::Integer: return ParameterValue(s.i);
      case Kind::Double: return ParameterValue(s.d);
      case Kind::String: return ParameterValue(s.s);
    }
  }
  // An empty sequence is refused along with maps, since it has no element to take a type from.
  if (!node.IsSequence() || node.size() == 0) {
    throw std::invalid_argument("unsupported parameter value");
  }
  std::vector<Scalar> items;
  for (const auto & item : node) {
    if (!item.IsScalar()) {
      throw std::invalid_argument("sequence items must be scalars");
    }
    items.push_back(type_node(item));
    // No promotion between number types: [1, 2.0] throws, [1.0, 2.0] is accepted.
    if (items.back().kind != items.front().kind) {
      throw std::invalid_argument("sequence should be of same type");
    }
  }
  switch (items.front().kind) {
    case Kind::Bool: {
        std::vector<bool> v;
        for (const auto & s : items) {v.push_back(s.b);}
        return ParameterValue(v);
      }
    case Kind::Integer: {
        std::vector<int64_t> v;
        for (const auto & s : items) {v.push_back(s.i);}
        return ParameterValue(v);
      }
    case Kind::Double: {
        std::vector<double> v;
        for (const auto & s : items) {v.push_back(s.d);}
        return ParameterValue(v);
      }
    case Kind::String: break;
  }
  std::vector<std::string> v;
  for (const auto & s : items) {v.push_back(s.s);}
  return ParameterValue(v);
}

// node name ("/**" or a fully qualified name) -> parameter -> value
using Rules = std::map<std::string, std::map<std::string, ParameterValue>>;

std::string absolute(const std::string & node)
{
  return (!node.empty() && node[0] == '/') ? node : "/" + node;
}

void flatten(const YAML::Node & node, const std::string & prefix,
  std::map<std::string, ParameterValue> & out)
{
  if (node.IsMap()) {
    for (const auto & kv : node) {
      const std::string key = kv.first.as<std::string>();
      // Nested maps turn into dotted names: {a: {b: 1}} is stored as "a.b" = 1.
      flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
    return;
  }
  out[prefix] = from_yaml(node);
}

void walk_params_file(const YAML::Node & node, const std::string & path, Rules & rules)
{
  if (!node.IsMap()) {
    return;
  }
  for (const auto & kv : node) {
    const std::string key = kv.first.as<std::string>();
    if (key == "ros__parameters") {
      // Files and rules for the same node share one map, so a later source replaces single
      // parameters and keeps the rest.
      flatten(kv.second, "", rules[absolute(path)]);
    } else {
      // Keys above ros__parameters build the node name: "ns", then "talker", gives "/ns/talker".
      walk_params_file(kv.second, path.empty() ? key : path + "/" + key, rules);
    }
  }
}

void add_rule(const std::string & rule, Rules & rules)
{
  const size_t assign = rule.find(":=");
  if (assign == std::string::npos) {
    throw std::invalid_argument("parameter rule without ':=': " + rule);
  }
  std::string name = rule.substr(0, assign);
  std::string node = "/**";
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    node = absolute(name.substr(0, colon));
    name = name.substr(colon + 1);
  }
  if (name.empty()) {
    throw std::invalid_argument("parameter rule without a name: " + rule);
  }
  rules[node][name] = parse_parameter_value(rule.substr(assign + 2));
}

Rules collect(const Arguments & args)
{
  Rules rules;
  for (const auto & source : args.parameter_sources) {
    if (source.is_file) {
      walk_params_file(YAML::LoadFile(source.text), "", rules);
    } else {
      add_rule(source.text, rules);
    }
  }
  return rules;
}

}  // namespace

ParameterValue parse_parameter_value(const std::string & text)
{
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception & e) {
    throw std::invalid_argument(std::string("cannot parse parameter value: ") + e.what());
  }
  // Outside the try because from_yaml already throws std::invalid_argument.
  return from_yaml(node);
}

void read_params_file(const std::string & path)
{
  // The rules are thrown away; the call matters only for the exceptions a bad file raises, and
  // YAML ones leave here unconverted.
  Rules rules;
  walk_params_file(YAML::LoadFile(path), "", rules);
}

std::map<std::string, ParameterValue> resolve_parameter_overrides(
  const std::string & node_fqn, const std::vector<Parameter> & parameter_overrides,
  const Arguments & local_args, const Arguments * global_args)
{
  std::map<std::string, ParameterValue> result;
  // Local comes last and wins even when less specific: global "/talker:rate:=5" with local
  // "rate:=7" gives 7.
  for (const Arguments * source : {global_args, &local_args}) {
    if (!source) {
      continue;
    }
    Rules rules;
    try {
      rules = collect(*source);
    } catch (const YAML::Exception & e) {
      throw std::invalid_argument(std::string("cannot read parameters file: ") + e.what());
    }
    for (const std::string & node : {std::string("/**"), node_fqn}) {
      auto it = rules.find(node);
      if (it == rules.end()) {
        continue;
      }
      for (const auto & kv : it->second) {
        result[kv.first] = kv.second;
      }
    }
  }
  for (const auto & p : parameter_overrides) {
    result[p.get_name()] = p.get_parameter_value();
  }
  return result;
}

std::map<std::string, ParameterValue> resolve_parameter_overrides(
  const std::string & node_fqn, const std::vector<Parameter> & parameter_overrides,
  const std::vector<std::string> & local_args, const std::vector<std::string> & global_args)
{
  const Arguments global = parse_arguments(global_args);
  return resolve_parameter_overrides(
    node_fqn, parameter_overrides, parse_arguments(local_args), &global);
}

}  // namespace detail
}  // namespace rclcpp
