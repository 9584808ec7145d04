/*
 * Including this header starts ROS 2 before a program's first test and shuts it down after the
 * last.
 */
#pragma once
// Helpers shared by the framework tests.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <korva/sim/board_root.hpp>
#include <rclcpp/rclcpp.hpp>

namespace framework_test {

namespace fs = std::filesystem;
using korva::sim::BoardRoot;

// ROS 2 up for the whole test program.
class RosEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};
// Being inline, this is one variable, so one registration, however many sources include the
// header; gtest owns and deletes the object.
inline ::testing::Environment* const kRosEnvironment = ::testing::AddGlobalTestEnvironment(new RosEnvironment);

// A final newline adds no entry, an inner empty line does: "a\n\nb\n" gives "a", "", "b"; empty
// text gives none.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

}  // namespace framework_test
