// rclcpp for the whole of a test program, registered once per test source:
//   ::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);
#pragma once

#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>

namespace korva::sim {

class RosUp : public ::testing::Environment {
 public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};

}  // namespace korva::sim
