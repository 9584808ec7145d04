// Scalars as PyYAML and Python print them, so our output reads like ROS 2's tools.
#pragma once

#include <string>

namespace korva_ros2_tools
{

// Python repr of a double: shortest round trip, "1.0", "1e-05", "inf".
std::string python_float(double v);
// The same for the shortest decimal that reads back as this float32 (as numpy prints one).
std::string python_float32(float v);
// PyYAML's form: "1.0", "1.0e-05", ".inf", "-.inf", ".nan".
std::string yaml_float(double v);
// Plain when PyYAML would leave it plain, else 'single' or "double" quoted; inside a flow
// collection ("{a: 1}") more characters need quotes.
std::string yaml_string(const std::string & s, bool flow = false);
// Python repr of a str: 'abc', "it's".
std::string python_string(const std::string & s);
// Python repr of a one-byte bytes: b'A', b'\x00', b"'".
std::string python_bytes(unsigned char b);
// Python repr of any bytes: b'\x00\x01A'.
std::string python_bytes(const std::string & bytes);

}  // namespace korva_ros2_tools
