#ifndef KORVA_ROS2_TESTING__DOMAIN_HPP_
#define KORVA_ROS2_TESTING__DOMAIN_HPP_

namespace korva_ros2_testing
{

// Gives this process a DDS domain no other test process uses: keeps the id a parent test
// claimed (KORVA_TEST_DOMAIN), ignores any other inherited ROS_DOMAIN_ID, otherwise claims a free id in 100..199 by holding a lock file
// (/tmp/korva-ros-domains/<id>.lock) for the life of the process. Sets ROS_LOCALHOST_ONLY=1.
// Returns the id; -1 if none was free.
int claim_domain();

}  // namespace korva_ros2_testing

#endif  // KORVA_ROS2_TESTING__DOMAIN_HPP_
