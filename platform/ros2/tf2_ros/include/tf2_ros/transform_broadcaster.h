// Older spelling of the header.
#pragma once
#include <tf2_ros/transform_broadcaster.hpp>
