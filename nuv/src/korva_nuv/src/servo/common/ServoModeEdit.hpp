#pragma once
// A launch mode change from the browser: node.mode of the servo's launch configuration is
// rewritten in the file's own text, where the YAML parser finds the scalar, so comments and
// every other key survive; the file is replaced atomically.
#include <string>

namespace korva_servo {

// The text with node.mode set to mode. Throws std::runtime_error when the text does not
// parse or node.mode is not a scalar.
std::string withLaunchMode(const std::string& text, int mode);

// Rewrites node.mode in the file at host_path (already resolved through the board root).
// Throws std::runtime_error with the reason on any failure; the file is then unchanged.
void writeLaunchMode(const std::string& host_path, int mode);

}  // namespace korva_servo
