/*
 * Sets up a node's identity from its arguments, then resolves names against it and hands its
 * waitables to whoever collects them. The constructor fixes name and namespace first, since the
 * logger, the qualified name and later name resolution are built from them. Callback groups and
 * waitables share one mutex. Waitables are held weakly, so adding one doesn't keep it alive, and
 * the context's wake signal announces each addition.
 */
#include "rclcpp/node.hpp"

#include <algorithm>
#include <stdexcept>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/names.hpp"
#include "rclcpp/detail/wake_signal.hpp"
#include "rclcpp/exceptions.hpp"

namespace rclcpp
{
namespace
{

// An empty namespace means the root, and "robot" becomes "/robot".
std::string make_absolute(const std::string & ns)
{
  if (ns.empty()) {
    return "/";
  }
  return ns[0] == '/' ? ns : "/" + ns;
}

// "ns.sub.node" as rcl names a node's logger.
std::string logger_name(const std::string & ns, const std::string & name)
{
  // The root has no text after its slash, so joining would leave a leading dot. "/a/b" with
  // "talker" gives "a.b.talker".
  if (ns == "/") {
    return name;
  }
  std::string out = ns.substr(1);
  std::replace(out.begin(), out.end(), '/', '.');
  return out + "." + name;
}

// Parser errors are rethrown as the public exception type, and ROS arguments the parser didn't
// recognise are an error too.
std::shared_ptr<const detail::Arguments> parse_node_arguments(const NodeOptions & options)
{
  auto parsed = std::make_shared<detail::Arguments>();
  try {
    *parsed = detail::parse_arguments(options.arguments());
  } catch (const detail::ArgumentsError & e) {
    throw exceptions::RCLInvalidROSArgsError(std::string("failed to parse arguments: ") + e.what());
  }
  if (!parsed->unparsed_ros_args.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(parsed->unparsed_ros_args));
  }
  return parsed;
}

void validate(const std::string & name, const std::string & namespace_)
{
  if (auto e = detail::validate_node_name(name)) {
    throw exceptions::InvalidNodeNameError(name.c_str(), e->reason.c_str(), e->index);
  }
  if (auto e = detail::validate_namespace(namespace_)) {
    throw exceptions::InvalidNamespaceError(namespace_.c_str(), e->reason.c_str(), e->index);
  }
}

}  // namespace

NodeOptions::NodeOptions()
: context_(contexts::get_global_default_context()) {}

Node::Node(const std::string & node_name, const NodeOptions & options)
: Node(node_name, "", options) {}

Node::Node(
  const std::string & node_name, const std::string & namespace_arg, const NodeOptions & options)
: context_(options.context() ? options.context() : contexts::get_global_default_context()),
  options_(options),
  name_(node_name),
  namespace_(make_absolute(namespace_arg)),
  logger_(rclcpp::get_logger("rclcpp")),
  clock_(std::make_shared<Clock>(RCL_ROS_TIME)),
  default_group_(std::make_shared<CallbackGroup>(CallbackGroupType::MutuallyExclusive))
{
  if (!context_->is_valid()) {
    throw std::runtime_error("the context is not initialized or was shut down");
  }
  local_args_ = parse_node_arguments(options_);
  // When global arguments are turned off, global_args_ stays null and the remapping calls get a
  // null pointer.
  if (options_.use_global_arguments()) {
    global_args_ = context_->global_arguments();
  }
  // The names as given must be valid even if a remap rule is about to replace them.
  validate(name_, namespace_);
  if (auto name = detail::remap_node_name(*local_args_, global_args_.get(), name_)) {
    name_ = *name;
  }
  // Runs after the node name remap, so the lookup uses the new name.
  if (auto ns = detail::remap_namespace(*local_args_, global_args_.get(), name_)) {
    namespace_ = *ns;
  }
  // Remapped values come from arguments and need the same check. They skip make_absolute, so a
  // namespace remapped to "robot" is rejected for its missing slash.
  validate(name_, namespace_);
  fully_qualified_name_ = namespace_ == "/" ? "/" + name_ : namespace_ + "/" + name_;
  // Replaces the "rclcpp" logger set in the initializer list, now that the final name is known.
  logger_ = rclcpp::get_logger(logger_name(namespace_, name_));
  groups_.push_back(default_group_);
  init_node_extras();  // parameter store, its services and /parameter_events
}

Node::~Node() = default;

rclcpp::CallbackGroup::SharedPtr Node::create_callback_group(
  rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  auto group = std::make_shared<CallbackGroup>(group_type, automatically_add_to_executor_with_node);
  // Despite its name, this mutex guards groups_ as well.
  std::lock_guard<std::mutex> lock(waitables_mutex_);
  groups_.push_back(group);
  return group;
}

std::string Node::resolve_topic_name(const std::string & name, bool only_expand) const
{
  return resolve_name(name, false, only_expand);
}

std::string Node::resolve_service_name(const std::string & name, bool only_expand) const
{
  return resolve_name(name, true, only_expand);
}

std::string Node::resolve_name(const std::string & name, bool is_service, bool only_expand) const
{
  std::string expanded = expand_topic_or_service_name(name, name_, namespace_, is_service);
  if (!only_expand) {
    // Remapping is given the expanded name, so "chatter" and "/ns/chatter" are looked up alike in
    // namespace "/ns".
    if (auto remapped = detail::remap_name(
        *local_args_, global_args_.get(), is_service, expanded, name_, namespace_))
    {
      return *remapped;
    }
  }
  return expanded;
}

void Node::add_waitable(Waitable::SharedPtr waitable, rclcpp::CallbackGroup::SharedPtr group)
{
  // Assigned before the waitable enters the list, so a collector doesn't find it without its
  // group. A null group means the default one.
  waitable->set_callback_group(group ? std::move(group) : default_group_);
  {
    std::lock_guard<std::mutex> lock(waitables_mutex_);
    // Expired entries are dropped on each addition, which keeps the list from growing as waitables
    // come and go.
    waitables_.erase(
      std::remove_if(
        waitables_.begin(), waitables_.end(),
        [](const Waitable::WeakPtr & w) {return w.expired();}),
      waitables_.end());
    waitables_.push_back(waitable);
  }
  // Sent after the push so a woken thread can find the new waitable, and outside the lock so it
  // needn't wait for this one.
  wake_signal()->notify();
}

// Appends to out without clearing it. The shared pointers placed there keep the waitables alive
// while the caller uses them.
void Node::collect_waitables(std::vector<Waitable::SharedPtr> & out)
{
  std::lock_guard<std::mutex> lock(waitables_mutex_);
  for (auto & w : waitables_) {
    if (auto s = w.lock()) {
      auto group = s->get_callback_group();
      // Waitables in a group created with automatic adding off are left out.
      if (!group || group == default_group_ || group->automatically_add_to_executor_with_node()) {
        out.push_back(std::move(s));
      }
    }
  }
}

std::shared_ptr<detail::WakeSignal> Node::wake_signal() const
{
  return context_->wake_signal();
}

}  // namespace rclcpp
