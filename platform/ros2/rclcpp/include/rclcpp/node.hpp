#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp/waitable.hpp"

namespace rclcpp
{

// A node is a name in the ROS graph that owns publishers, subscriptions and timers; it is not a
// DDS entity (all nodes of a context share its participant). The node keeps only weak
// references to what it creates: dropping the returned SharedPtr destroys the entity.
class Node : public std::enable_shared_from_this<Node>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  // Throws InvalidNodeNameError / InvalidNamespaceError on bad names, std::runtime_error when
  // the context is not initialised.
  explicit Node(const std::string & node_name, const NodeOptions & options = NodeOptions());
  Node(
    const std::string & node_name, const std::string & namespace_,
    const NodeOptions & options = NodeOptions());
  virtual ~Node();
  Node(const Node &) = delete;
  Node & operator=(const Node &) = delete;

  const char * get_name() const {return name_.c_str();}
  const char * get_namespace() const {return namespace_.c_str();}
  const char * get_fully_qualified_name() const {return fully_qualified_name_.c_str();}
  rclcpp::Logger get_logger() const {return logger_;}
  rclcpp::Clock::SharedPtr get_clock() {return clock_;}
  rclcpp::Clock::ConstSharedPtr get_clock() const {return clock_;}
  rclcpp::Time now() const {return clock_->now();}
  const NodeOptions & get_node_options() const {return options_;}
  rclcpp::Context::SharedPtr get_context() const {return context_;}

  rclcpp::CallbackGroup::SharedPtr create_callback_group(
    rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);
  rclcpp::CallbackGroup::SharedPtr get_default_callback_group() {return default_group_;}

  template<typename MessageT, typename AllocatorT = std::allocator<void>>
  std::shared_ptr<rclcpp::Publisher<MessageT, AllocatorT>> create_publisher(
    const std::string & topic_name, const rclcpp::QoS & qos,
    const PublisherOptionsWithAllocator<AllocatorT> & options =
    PublisherOptionsWithAllocator<AllocatorT>())
  {
    return std::make_shared<rclcpp::Publisher<MessageT, AllocatorT>>(
      context_, resolve_topic_name(topic_name), qos, options);
  }

  template<typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>>
  std::shared_ptr<rclcpp::Subscription<MessageT, AllocatorT>> create_subscription(
    const std::string & topic_name, const rclcpp::QoS & qos, CallbackT && callback,
    const SubscriptionOptionsWithAllocator<AllocatorT> & options =
    SubscriptionOptionsWithAllocator<AllocatorT>())
  {
    auto sub = std::make_shared<rclcpp::Subscription<MessageT, AllocatorT>>(
      context_, resolve_topic_name(topic_name), qos, std::forward<CallbackT>(callback), options);
    add_waitable(sub, options.callback_group);
    return sub;
  }

  template<typename DurationRepT, typename DurationT, typename CallbackT>
  typename rclcpp::WallTimer<std::decay_t<CallbackT>>::SharedPtr create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period, CallbackT && callback,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
    if (ns < std::chrono::nanoseconds::zero()) {
      throw std::invalid_argument("timer period cannot be negative");
    }
    auto timer = std::make_shared<rclcpp::WallTimer<std::decay_t<CallbackT>>>(
      ns, std::decay_t<CallbackT>(std::forward<CallbackT>(callback)), wake_signal());
    add_waitable(timer, group);
    return timer;
  }

  // Full name of a topic as this node would use it (relative, ~ and {} resolved, validated).
  std::string resolve_topic_name(const std::string & name, bool only_expand = false) const;

  // --- services, parameters and graph ---

  // --- internal: executors and entity code ---
  // Registers something for executors to run (held weakly). A null group means the default.
  void add_waitable(Waitable::SharedPtr waitable, rclcpp::CallbackGroup::SharedPtr group);
  // Live waitables whose group is added with the node; expired ones are dropped.
  void collect_waitables(std::vector<Waitable::SharedPtr> & out);
  std::atomic<bool> & get_associated_with_executor_atomic() {return associated_with_executor_;}
  std::shared_ptr<detail::WakeSignal> wake_signal() const;

private:
  rclcpp::Context::SharedPtr context_;
  NodeOptions options_;
  std::string name_;
  std::string namespace_;
  std::string fully_qualified_name_;
  rclcpp::Logger logger_;
  rclcpp::Clock::SharedPtr clock_;
  rclcpp::CallbackGroup::SharedPtr default_group_;
  std::vector<rclcpp::CallbackGroup::WeakPtr> groups_;
  std::mutex waitables_mutex_;
  std::vector<Waitable::WeakPtr> waitables_;
  std::atomic<bool> associated_with_executor_{false};
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
