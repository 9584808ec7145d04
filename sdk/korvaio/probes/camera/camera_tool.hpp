// What the V4L2 and the OpenCV camera tools share: their table row and their start.
#pragma once

#include <iostream>

namespace korva::probe::camera {

template <class Tool>
struct Row {
  const char* name;
  Tool tool;
  const char* first;
  int arguments;  // required argument count
  const char* usage;
};

// Prints the row's first line; with a wrong argument count prints its usage and returns false.
template <class Tool>
bool started(const Row<Tool>& row, int argc) {
  std::cout << row.first << std::endl;
  if (row.arguments > 0 && argc - 1 != row.arguments) {
    std::cout << row.usage << std::endl;
    return false;
  }
  return true;
}

}  // namespace korva::probe::camera
