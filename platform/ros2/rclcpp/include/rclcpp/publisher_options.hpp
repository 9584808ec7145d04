/*
 * Bundles the optional settings a publisher can be created with, a callback group and an
 * allocator, both null unless the caller fills them in.
 */
#ifndef RCLCPP__PUBLISHER_OPTIONS_HPP_
#define RCLCPP__PUBLISHER_OPTIONS_HPP_

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp
{

template<typename Allocator = std::allocator<void>>
struct PublisherOptionsWithAllocator
{
  rclcpp::CallbackGroup::SharedPtr callback_group = nullptr;
  std::shared_ptr<Allocator> allocator = nullptr;
};

using PublisherOptions = PublisherOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_OPTIONS_HPP_
