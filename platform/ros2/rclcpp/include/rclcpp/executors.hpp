#ifndef RCLCPP__EXECUTORS_HPP_
#define RCLCPP__EXECUTORS_HPP_

#include <chrono>
#include <memory>

#include "rclcpp/executor.hpp"
#include "rclcpp/executors/multi_threaded_executor.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp
{

// Spins the node in a single-threaded executor until shutdown.
void spin(rclcpp::Node::SharedPtr node_ptr);
// Runs what is ready for the node now.
void spin_some(rclcpp::Node::SharedPtr node_ptr);

template<typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
rclcpp::FutureReturnCode spin_until_future_complete(
  rclcpp::Node::SharedPtr node_ptr, const FutureT & future,
  std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1))
{
  rclcpp::ExecutorOptions options;
  options.context = node_ptr->get_context();
  rclcpp::executors::SingleThreadedExecutor executor(options);
  // No notify: this executor is not asleep yet (it sweeps the node first), and a notify would
  // wake every other executor of the context, twice a call.
  executor.add_node(node_ptr, false);
  auto code = executor.spin_until_future_complete(future, timeout);
  executor.remove_node(node_ptr, false);
  return code;
}

namespace executors
{
using rclcpp::spin_until_future_complete;
}

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTORS_HPP_
