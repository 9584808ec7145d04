// The Python expressions `ros2 topic echo --filter` and `ros2 topic hz --filter` take, with
// `m` the message: the everyday part of Python's expression language (fields, indexing,
// comparisons, and/or/not, arithmetic, string tests, len/abs/min/max/int/float/str/bool).
#pragma once

#include <string>

#include <korva_ros2_tools/introspection.hpp>

namespace korva_ros2_tools
{

class PythonFilter
{
public:
  // Throws std::runtime_error on a syntax error or on Python beyond what is read here.
  explicit PythonFilter(std::string expression);

  // Whether the expression holds for the message (Python's truth of its value). Throws
  // std::runtime_error, with Python's error text, on what Python would raise for.
  bool matches(const MessageMembers * members, const void * message) const;
  // The same for a field selected with --field (member nullptr: the message itself).
  bool matches(const MessageMember * member, const MessageMembers * members, const void * data) const;
  // With m the raw bytes of a message (--raw).
  bool matches_bytes(const std::string & bytes) const;

private:
  std::string expression_;
};

}  // namespace korva_ros2_tools
