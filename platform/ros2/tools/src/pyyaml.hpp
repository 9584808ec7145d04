// What Python's yaml.safe_load makes of YAML text (PyYAML resolves plain scalars by YAML 1.1's
// rules: "yes" is True, "010" is 8, "nan" and "1e5" stay strings), for the verbs whose
// arguments ros2cli reads that way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace YAML
{
class Node;
}

namespace korva_ros2_tools
{

struct PyValue
{
  enum Kind {None, Bool, Int, Float, Str, List, Dict} kind = None;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
};

// A scalar as safe_load gives it; quoted ones are always str. Ints past 64 bits are kept as str.
PyValue py_scalar(const std::string & text, bool quoted);
// The same for any node (a sequence is a List, a mapping a Dict, without their items).
PyValue py_value(const YAML::Node & node);
// Python's str() of what safe_load gives for the node, and its type's name.
std::string py_str(const YAML::Node & node);
std::string py_type_name(const YAML::Node & node);

// safe_load of a whole text: its value and, for a list, its items. parsed false: not YAML.
struct PyLoaded
{
  bool parsed = false;
  PyValue value;
  std::vector<PyValue> items;
};
PyLoaded py_load(const std::string & text);

}  // namespace korva_ros2_tools
