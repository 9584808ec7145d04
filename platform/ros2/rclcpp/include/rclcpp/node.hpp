/*
 * Declares the node class, through which a program creates its communication entities and reaches
 * its parameters. The factories resolve the name, build the entity with make_entity(), which lists
 * its readers and writers with the node in the graph, and pass whatever an executor must run to
 * add_waitable(). Executors later get those back from collect_waitables(). Subscriptions and
 * services can instead be switched to delivery on the middleware thread, tied to the node through
 * its gate slot. Parameter methods are thin forwards to one NodeParameters object, with typed
 * templates converting to and from ParameterValue.
 */
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/executor_gate.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/service.hpp"
#include "rmw/qos_profiles.h"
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
namespace detail
{
// Declarations are enough here because the class only holds shared pointers to these types, which
// keeps their headers out of each file that includes this one.
struct NodeExtras;
struct Arguments;
class Graph;
}  // namespace detail

// A node is a name in the ROS graph that owns publishers, subscriptions and timers; it is not a
// DDS entity (all nodes of a context share its participant). The node keeps only weak
// references to what it creates: dropping the returned SharedPtr destroys the entity.
class Node : public std::enable_shared_from_this<Node>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  // Throws InvalidNodeNameError / InvalidNamespaceError on bad names, std::runtime_error when
  // the context is not initialised, RCLInvalidROSArgsError / UnknownROSArgsError for refused
  // NodeOptions arguments. __node and __ns remapping rules rename the node.
  explicit Node(const std::string & node_name, const NodeOptions & options = NodeOptions());
  Node(
    const std::string & node_name, const std::string & namespace_,
    const NodeOptions & options = NodeOptions());
  virtual ~Node();
  Node(const Node &) = delete;
  Node & operator=(const Node &) = delete;

  // The three name getters return pointers into strings owned by the node, so they must not be
  // used after the node is destroyed.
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
    // The name is resolved while the arguments are evaluated, so a bad name throws before a
    // publisher exists or is listed. A publisher is not given to add_waitable(), unlike a
    // subscription.
    return make_entity<rclcpp::Publisher<MessageT, AllocatorT>>(
      context_, resolve_topic_name(topic_name), qos, options, logger_.get_name());
  }

  template<typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>>
  std::shared_ptr<rclcpp::Subscription<MessageT, AllocatorT>> create_subscription(
    const std::string & topic_name, const rclcpp::QoS & qos, CallbackT && callback,
    const SubscriptionOptionsWithAllocator<AllocatorT> & options =
    SubscriptionOptionsWithAllocator<AllocatorT>())
  {
    auto sub = make_entity<rclcpp::Subscription<MessageT, AllocatorT>>(
      context_, resolve_topic_name(topic_name), qos, std::forward<CallbackT>(callback), options,
      logger_.get_name());
    // Must come before the check below, which reads the callback group back from the subscription;
    // a null group in the options stands for the default group.
    add_waitable(sub, options.callback_group);
    // Either switch is enough: the option on this one subscription, or a callback group that opts
    // in everything it holds.
    if (options.deliver_on_middleware_thread || group_delivers_directly(*sub)) {
      // The gate slot exists from the node's construction, so it can be handed over here even if
      // no executor has taken the node yet.
      sub->deliver_on_middleware_thread(sub, gate_slot_);
    }
    return sub;
  }

  template<typename DurationRepT, typename DurationT, typename CallbackT>
  typename rclcpp::WallTimer<std::decay_t<CallbackT>>::SharedPtr create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period, CallbackT && callback,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    // The cast truncates toward zero: 1.5 ms becomes 1500000 ns, while 0.4 ns becomes 0. The sign
    // is tested on the converted value, so a floating-point period of -0.4 ns also becomes 0 and
    // is accepted.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
    // Only negative periods are refused, before the timer is made or registered; zero is a valid
    // period.
    if (ns < std::chrono::nanoseconds::zero()) {
      throw std::invalid_argument("timer period cannot be negative");
    }
    // A timer has no DDS reader or writer to list in the graph, so it is made directly and not
    // through make_entity(). The callback is decayed so that the timer owns its own copy or moved
    // value, not a reference to the caller's object.
    auto timer = std::make_shared<rclcpp::WallTimer<std::decay_t<CallbackT>>>(
      ns, std::decay_t<CallbackT>(std::forward<CallbackT>(callback)), wake_signal());
    add_waitable(timer, group);
    return timer;
  }

  // Full name of a topic as this node would use it (relative, ~ and {} resolved, validated),
  // then remapped by the node's and the global arguments unless only_expand.
  std::string resolve_topic_name(const std::string & name, bool only_expand = false) const;

  // --- services, parameters and graph ---
  template<typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
    const std::string & service_name, CallbackT && callback,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    auto service = make_entity<rclcpp::Service<ServiceT>>(
      context_, resolve_service_name(service_name), std::forward<CallbackT>(callback), qos_profile);
    // The same order as for subscriptions: the group has to be attached before
    // group_delivers_directly() can look at it.
    add_waitable(service, group);
    // There is no per-service option as there is for subscriptions; only the callback group can
    // select direct delivery.
    if (group_delivers_directly(*service)) {
      service->deliver_on_middleware_thread(service, gate_slot_);
    }
    return service;
  }

  template<typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr create_client(
    const std::string & service_name,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    auto client = make_entity<rclcpp::Client<ServiceT>>(
      context_, resolve_service_name(service_name), qos_profile);
    add_waitable(client, group);  // on the executor even in an opted-in group, see there
    return client;
  }

  std::string resolve_service_name(const std::string & name, bool only_expand = false) const;

  using OnSetParametersCallbackHandle = rclcpp::node_interfaces::OnSetParametersCallbackHandle;
  using OnParametersSetCallbackType = OnSetParametersCallbackHandle::OnSetParametersCallbackType;

  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name, const rclcpp::ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    return node_parameters().declare_parameter(
      name, default_value, parameter_descriptor, ignore_override);
  }
  // Declares a parameter by type alone, without a default, so its value has to come from an
  // override or a later set.
  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name, rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    return node_parameters().declare_parameter(name, type, parameter_descriptor, ignore_override);
  }
  template<typename ParameterT>
  auto declare_parameter(
    const std::string & name, const ParameterT & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    // The try block covers both the declaration and the typed read, so a type mismatch in either
    // surfaces as the same exception.
    try {
      // Wrapping the default in a ParameterValue selects the non-template overload, which wins
      // over this template on an equal match; without the wrapper the call would come back here.
      return declare_parameter(
        name, rclcpp::ParameterValue(default_value), parameter_descriptor, ignore_override
      ).template get<ParameterT>();
    } catch (const rclcpp::ParameterTypeException & ex) {
      // Rethrown together with the parameter's name, which the typed read on a bare value cannot
      // know.
      throw rclcpp::exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }
  template<typename ParameterT>
  auto declare_parameter(
    const std::string & name,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    // Made only to learn which parameter type ParameterT maps to: for double it holds 0.0, whose
    // type is used and whose value is discarded. ParameterT therefore has to be
    // default-constructible.
    rclcpp::ParameterValue value{ParameterT{}};
    try {
      return declare_parameter(name, value.get_type(), parameter_descriptor, ignore_override)
             .template get<ParameterT>();
    } catch (const rclcpp::ParameterTypeException &) {
      // Without a default or an override there is no value to read, so get() throws a type
      // exception; it is replaced by one that names the parameter.
      throw rclcpp::exceptions::UninitializedStaticallyTypedParameterException(name);
    }
  }
  template<typename ParameterT>
  std::vector<ParameterT> declare_parameters(
    const std::string & namespace_, const std::map<std::string, ParameterT> & parameters,
    bool ignore_overrides = false)
  {
    std::vector<ParameterT> result;
    // The dot is added only for a non-empty namespace: "arm" and "speed" give "arm.speed", while
    // an empty namespace gives plain "speed" and not ".speed".
    const std::string prefix = namespace_.empty() ? "" : namespace_ + ".";
    // Results follow the sorted key order of the map. If one declaration throws, the earlier ones
    // are not undone here and the partial result is lost.
    for (const auto & kv : parameters) {
      result.push_back(
        declare_parameter(prefix + kv.first, kv.second, rcl_interfaces::msg::ParameterDescriptor(),
        ignore_overrides));
    }
    return result;
  }
  // Takes a descriptor along with each default. A map of such pairs also fits the overload above,
  // but this one is more specialised and so is chosen.
  template<typename ParameterT>
  std::vector<ParameterT> declare_parameters(
    const std::string & namespace_,
    const std::map<std::string, std::pair<ParameterT, rcl_interfaces::msg::ParameterDescriptor>> &
    parameters,
    bool ignore_overrides = false)
  {
    std::vector<ParameterT> result;
    const std::string prefix = namespace_.empty() ? "" : namespace_ + ".";
    for (const auto & kv : parameters) {
      result.push_back(
        declare_parameter(prefix + kv.first, kv.second.first, kv.second.second, ignore_overrides));
    }
    return result;
  }
  void undeclare_parameter(const std::string & name)
  {
    node_parameters().undeclare_parameter(name);
  }
  bool has_parameter(const std::string & name) const
  {
    return node_parameters().has_parameter(name);
  }
  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter & parameter)
  {
    // Goes through the atomic call with a list of one because that returns a single result, where
    // set_parameters() returns a vector.
    return set_parameters_atomically({parameter});
  }
  // Gives one result per parameter, so some may be applied while others are rejected; use
  // set_parameters_atomically() when they must change together.
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
    const std::vector<rclcpp::Parameter> & parameters)
  {
    return node_parameters().set_parameters(parameters);
  }
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
    const std::vector<rclcpp::Parameter> & parameters)
  {
    return node_parameters().set_parameters_atomically(parameters);
  }
  rclcpp::Parameter get_parameter(const std::string & name) const
  {
    return node_parameters().get_parameter(name);
  }
  bool get_parameter(const std::string & name, rclcpp::Parameter & parameter) const
  {
    return node_parameters().get_parameter(name, parameter);
  }
  template<typename ParameterT>
  bool get_parameter(const std::string & name, ParameterT & parameter) const
  {
    rclcpp::Parameter p;
    // Passing a Parameter selects the non-template overload, so this does not call itself. The
    // caller's variable is written only if the parameter was found.
    bool found = get_parameter(name, p);
    if (found) {
      parameter = static_cast<ParameterT>(p.get_value<ParameterT>());
    }
    return found;
  }
  template<typename ParameterT>
  bool get_parameter_or(
    const std::string & name, ParameterT & parameter, const ParameterT & alternative_value) const
  {
    // The alternative covers only a parameter that was not found. An exception from converting a
    // found value passes through and is not replaced by the alternative.
    bool found = get_parameter(name, parameter);
    if (!found) {
      parameter = alternative_value;
    }
    return found;
  }
  template<typename ParameterT>
  ParameterT get_parameter_or(const std::string & name, const ParameterT & alternative_value) const
  {
    // Left without an initial value, which is fine because the call below assigns it on both
    // paths, found or not. ParameterT must be default-constructible.
    ParameterT parameter;
    get_parameter_or(name, parameter, alternative_value);
    return parameter;
  }
  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string> & names) const
  {
    return node_parameters().get_parameters(names);
  }
  template<typename ParameterT>
  bool get_parameters(const std::string & prefix, std::map<std::string, ParameterT> & values) const
  {
    std::map<std::string, rclcpp::Parameter> params;
    bool found = node_parameters().get_parameters_by_prefix(prefix, params);
    if (found) {
      // Merges into the caller's map: equal keys are overwritten and other entries stay. If a
      // conversion throws midway, the entries already copied remain.
      for (const auto & kv : params) {
        values[kv.first] = static_cast<ParameterT>(kv.second.get_value<ParameterT>());
      }
    }
    return found;
  }
  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string & name) const
  {
    auto result = describe_parameters({name});
    // An empty list is taken to mean that the name is not declared, and front() on an empty vector
    // would be undefined behaviour.
    if (result.empty()) {
      throw rclcpp::exceptions::ParameterNotDeclaredException(name);
    }
    return result.front();
  }
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
    const std::vector<std::string> & names) const
  {
    return node_parameters().describe_parameters(names);
  }
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string> & names) const
  {
    return node_parameters().get_parameter_types(names);
  }
  rcl_interfaces::msg::ListParametersResult list_parameters(
    const std::vector<std::string> & prefixes, uint64_t depth) const
  {
    return node_parameters().list_parameters(prefixes, depth);
  }
  OnSetParametersCallbackHandle::SharedPtr add_on_set_parameters_callback(
    OnParametersSetCallbackType callback)
  {
    return node_parameters().add_on_set_parameters_callback(std::move(callback));
  }
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * const handler)
  {
    node_parameters().remove_on_set_parameters_callback(handler);
  }
  // Not in rclcpp: see NodeParameters::add_on_parameters_commit_callback.
  node_interfaces::OnParametersCommitCallbackHandle::SharedPtr add_on_parameters_commit_callback(
    node_interfaces::OnParametersCommitCallbackHandle::OnParametersCommitCallbackType callback)
  {
    return node_parameters().add_on_parameters_commit_callback(std::move(callback));
  }
  void remove_on_parameters_commit_callback(
    const node_interfaces::OnParametersCommitCallbackHandle * const handler)
  {
    node_parameters().remove_on_parameters_commit_callback(handler);
  }

  // Fully qualified names of the nodes in the graph, this process's included.
  std::vector<std::string> get_node_names() const;
  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const;
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const;
  size_t count_publishers(const std::string & topic_name) const;
  size_t count_subscribers(const std::string & topic_name) const;

  // --- internal: the parameter store, services and events of this node ---
  // Made on first use; the constructor's last step, so every node serves its parameters.
  rclcpp::node_interfaces::NodeParameters & node_parameters() const;
  void init_node_extras();

  // DDS readers and writers of one entity, as listed with the node in ros_discovery_info.
  struct EntityGids
  {
    std::vector<detail::Gid> readers, writers;
  };
  // make_entity() picks one of these overloads by the entity's type, so a new kind of entity needs
  // its own overload before it can be created that way.
  static EntityGids entity_gids(const PublisherBase & publisher);
  static EntityGids entity_gids(const SubscriptionBase & subscription);
  static EntityGids entity_gids(ServiceBase & service);
  static EntityGids entity_gids(ClientBase & client);
  // Lists the entity with this node; the returned function takes it off again.
  std::function<void()> register_entity(EntityGids gids);

  // Entities are listed with the node for as long as they live.
  template<typename T, typename ... Args>
  std::shared_ptr<T> make_entity(Args && ... args)
  {
    // The unique_ptr owns the entity until the shared_ptr takes over, so a throw while reading the
    // gids or registering them does not leak it.
    std::unique_ptr<T> entity(new T(std::forward<Args>(args)...));
    // Registration has to follow construction because the gids are read from the finished entity.
    std::function<void()> release = register_entity(entity_gids(*entity));
    // The custom deleter is why make_shared is not used. It captures the release function and not
    // the node, since a caller may keep an entity longer than the node that made it.
    return std::shared_ptr<T>(
      entity.release(), [release](T * p) {
        // Destroys first and unlists second, so the entity stays listed for as long as it exists.
        delete p;
        release();
      });
  }

private:
  // Mutable, like the pointer below, so that const methods such as has_parameter() can reach
  // node_parameters(), which may have to create the store on first use.
  mutable std::once_flag extras_once_;
  mutable std::shared_ptr<rclcpp::detail::NodeExtras> extras_;
  std::shared_ptr<rclcpp::detail::Graph> graph_;
  uint64_t graph_node_ = 0;

public:

  // --- internal: executors and entity code ---
  // Registers something for executors to run (held weakly). A null group means the default.
  void add_waitable(Waitable::SharedPtr waitable, rclcpp::CallbackGroup::SharedPtr group);
  // Live waitables whose group is added with the node; only those that do not announce
  // their work unless `all`.
  void collect_waitables(std::vector<Waitable::SharedPtr> & out, bool all = true);
  // Returned by reference so that a caller can claim the node with one atomic exchange; a separate
  // read and write would let two callers both see it as free.
  std::atomic<bool> & get_associated_with_executor_atomic() {return associated_with_executor_;}
  std::shared_ptr<detail::WakeSignal> wake_signal() const;
  // Where the executor this node is in offers its gate (see detail/executor_gate.hpp).
  const std::shared_ptr<detail::GateSlot> & gate_slot() const {return gate_slot_;}

private:
  std::string resolve_name(const std::string & name, bool is_service, bool only_expand) const;
  static bool group_delivers_directly(const Waitable & w)
  {
    // A waitable without a group counts as not opted in and stays with the executor.
    const auto group = w.get_callback_group();
    return group && group->deliver_on_middleware_thread();
  }

  rclcpp::Context::SharedPtr context_;
  NodeOptions options_;
  std::shared_ptr<const detail::Arguments> local_args_;
  std::shared_ptr<const detail::Arguments> global_args_;  // null without global arguments
  std::string name_;
  std::string namespace_;
  std::string fully_qualified_name_;
  // Has no default constructor, so the constructor's initialiser list must set it. Members are
  // initialised in declaration order, so the names above are ready by then; keep it below them.
  rclcpp::Logger logger_;
  rclcpp::Clock::SharedPtr clock_;
  rclcpp::CallbackGroup::SharedPtr default_group_;
  // Weak, so this list does not keep a group alive by itself.
  std::vector<rclcpp::CallbackGroup::WeakPtr> groups_;
  std::mutex waitables_mutex_;
  // Entries can expire when callers drop their entities, so each one has to be locked and checked
  // before use.
  std::vector<Waitable::WeakPtr> waitables_;
  // Kept as a separate list so that collect_waitables() with all set to false need not go through
  // the announcing ones.
  std::vector<Waitable::WeakPtr> polled_;  // the ones that do not announce
  std::atomic<bool> associated_with_executor_{false};
  // Made with the node and shared with the entities that deliver directly, so they can keep using
  // the slot after the node itself is gone.
  std::shared_ptr<detail::GateSlot> gate_slot_ = std::make_shared<detail::GateSlot>();
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
