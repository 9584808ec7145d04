/*
 * Claims a ROS domain id before running the GoogleTest suite; with none free it exits with 1.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "korva_ros2_testing/domain.hpp"

int main(int argc, char ** argv)
{
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free ROS domain id in 100..199\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
