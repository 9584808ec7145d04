#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include <atomic>

#include "rclcpp/macros.hpp"

namespace rclcpp
{

enum class CallbackGroupType
{
  MutuallyExclusive,
  Reentrant
};

// Callbacks of a mutually exclusive group never run at the same time, even in a
// multi-threaded executor; those of a reentrant group may.
class CallbackGroup
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)

  explicit CallbackGroup(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true)
  : type_(group_type), automatically_add_(automatically_add_to_executor_with_node) {}

  CallbackGroupType type() const {return type_;}
  bool automatically_add_to_executor_with_node() const {return automatically_add_;}

  // Executor bookkeeping: whether a mutually exclusive group is running a callback.
  std::atomic<bool> & busy() {return busy_;}

private:
  CallbackGroupType type_;
  bool automatically_add_;
  std::atomic<bool> busy_{false};
};

namespace callback_group
{
using CallbackGroupType = rclcpp::CallbackGroupType;
using CallbackGroup = rclcpp::CallbackGroup;
}  // namespace callback_group

}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
