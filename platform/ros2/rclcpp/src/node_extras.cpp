// What every node gets besides its own entities: the parameter store, the parameter services
// and the /parameter_events publisher, made on first use.
#include <rcl_interfaces/msg/log.hpp>
#include <rcl_interfaces/msg/parameter_event.hpp>
#include <rcutils/logging.h>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/detail/resolve_parameter_overrides.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/parameter_service.hpp"

namespace rclcpp
{
namespace detail
{

// /rosout: every node's logger lines also go out as rcl_interfaces/msg/Log on its own
// publisher, as rcl does; the console handler keeps running first.
namespace rosout
{
using LogPublisher = Publisher<rcl_interfaces::msg::Log>;

// Function-local statics are built on first use, so a line logged while other globals are still
// being constructed finds a working mutex and map.
std::mutex & mutex()
{
  static std::mutex m;
  return m;
}
// Keyed by logger name. The pointers are weak, so an entry does not keep a publisher alive; a
// stale one simply fails to lock in handler().
std::map<std::string, std::weak_ptr<LogPublisher>> & publishers()
{
  static std::map<std::string, std::weak_ptr<LogPublisher>> p;
  return p;
}
rcutils_logging_output_handler_t previous = nullptr;
// Set while this thread is publishing a log message. A line logged from inside publish() still
// reaches the previous handler but is not published again, which would recurse.
thread_local bool in_handler = false;

void handler(
  const rcutils_log_location_t * location, int severity, const char * name,
  rcutils_time_point_value_t timestamp, const char * format, va_list * args)
{
  // Copied before the previous handler runs, because formatting consumes a va_list and the text is
  // formatted a second time below.
  va_list copy;
  va_copy(copy, *args);
  if (previous) {
    previous(location, severity, name, timestamp, format, args);
  }
  std::shared_ptr<LogPublisher> pub;
  if (!in_handler && name) {
    // The lock covers only the lookup. The shared pointer taken here keeps the publisher alive
    // after the lock is dropped, so publish() runs without the mutex held.
    std::lock_guard<std::mutex> lock(mutex());
    auto it = publishers().find(name);
    if (it != publishers().end()) {
      pub = it->second.lock();
    }
  }
  if (pub) {
    in_handler = true;
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof(buf), format, copy);
    rcl_interfaces::msg::Log log;
    // Splits nanoseconds since the epoch: 1500000000 becomes sec 1 and nanosec 500000000.
    log.stamp.sec = static_cast<int32_t>(timestamp / 1000000000);
    log.stamp.nanosec = static_cast<uint32_t>(timestamp % 1000000000);
    log.level = static_cast<uint8_t>(severity);
    log.name = name;
    // vsnprintf returns the length the full text would need, not what it wrote. A 2000 character
    // line gives n = 2000 and is cut to the 1023 characters in the buffer; a negative n means a
    // formatting error and yields an empty message.
    log.msg = n < 0 ? std::string() : std::string(buf, std::min<size_t>(n, sizeof(buf) - 1));
    if (location) {
      log.file = location->file_name ? location->file_name : "";
      log.function = location->function_name ? location->function_name : "";
      log.line = static_cast<uint32_t>(location->line_number);
    }
    try {
      pub->publish(log);
    } catch (const std::exception &) {
      // a log line must never take the program down
    }
    in_handler = false;
  }
  va_end(copy);
}

// Routes lines of the named logger to pub. Attaching the same name again replaces the earlier
// publisher.
void attach(const std::string & logger, const std::shared_ptr<LogPublisher> & pub)
{
  std::lock_guard<std::mutex> lock(mutex());
  static bool installed = false;
  // The handler is process-wide and goes in once. A second installation would read back handler
  // itself as the previous one, and each line would then call itself without end.
  if (!installed) {
    previous = rcutils_logging_get_output_handler();
    rcutils_logging_set_output_handler(handler);
    installed = true;
  }
  publishers()[logger] = pub;
}
}  // namespace rosout

struct NodeExtras
{
  // The graph pointer stays null until init_node_extras() has succeeded. If parameter setup
  // throws, the catch block there removes the node and this destructor does not do so a second
  // time.
  ~NodeExtras()
  {
    if (graph) {
      graph->remove_node(node);
    }
  }

  std::shared_ptr<Graph> graph;
  uint64_t node = 0;
  std::shared_ptr<node_interfaces::NodeParameters> parameters;
  std::shared_ptr<Publisher<rcl_interfaces::msg::ParameterEvent>> events;
  std::shared_ptr<ParameterService> service;
  std::shared_ptr<Publisher<rcl_interfaces::msg::Log>> rosout;
};

}  // namespace detail

// Builds the extras on the first call and returns the same store afterwards. If the lambda throws,
// call_once does not count it as done, so a later call starts over.
node_interfaces::NodeParameters & Node::node_parameters() const
{
  std::call_once(extras_once_, [this] {
      auto * self = const_cast<Node *>(this);
      auto extras = std::make_shared<detail::NodeExtras>();
      auto overrides = detail::resolve_parameter_overrides(
        fully_qualified_name_, options_.parameter_overrides(), *local_args_, global_args_.get());
      extras->parameters = std::make_shared<node_interfaces::NodeParameters>(
        fully_qualified_name_, overrides, options_.allow_undeclared_parameters(),
        options_.automatically_declare_parameters_from_overrides());
      if (options_.start_parameter_event_publisher()) {
        extras->events = self->create_publisher<rcl_interfaces::msg::ParameterEvent>(
          "/parameter_events", rclcpp::ParameterEventsQoS());
        // The sink holds the publisher weakly and a copy of the clock pointer, not the node. Once
        // the publisher is gone, events are dropped. Parameters declared from overrides in the
        // NodeParameters constructor precede the sink, so they cause no event.
        std::weak_ptr<Publisher<rcl_interfaces::msg::ParameterEvent>> weak = extras->events;
        auto clock = clock_;
        extras->parameters->set_event_sink(
          [weak](const rcl_interfaces::msg::ParameterEvent & event) {
            if (auto pub = weak.lock()) {
              pub->publish(event);
            }
          },
          [clock] {return static_cast<builtin_interfaces::msg::Time>(clock->now());});
      }
      extras_ = extras;
      // Automatic declaration from overrides may already have created it, and declaring it twice
      // would throw.
      if (!extras->parameters->has_parameter("use_sim_time")) {
        extras->parameters->declare_parameter("use_sim_time", ParameterValue(false));
      }
      if (options_.start_parameter_services()) {
        extras->service = std::make_shared<ParameterService>(*self, extras->parameters);
      }
    });
  return *extras_->parameters;
}

void Node::init_node_extras()
{
  // The graph listens to discovery first, before any endpoint of ours exists, so that no
  // remote endpoint is announced before we hear about it.
  // The node is announced first so that its parameter services and publishers are listed with
  // it as they are made.
  graph_ = detail::Graph::of(context_);
  // register_entity() uses graph_ and graph_node_, so both must be set before the first endpoint
  // is made.
  graph_node_ = graph_->add_node(namespace_, name_);
  try {
    node_parameters();
  } catch (...) {
    graph_->remove_node(graph_node_);
    throw;
  }
  // From here the NodeExtras destructor owns the removal of the node from the graph.
  extras_->graph = graph_;
  extras_->node = graph_node_;
  if (options_.enable_rosout() && detail::logging_rosout_enabled()) {
    extras_->rosout = create_publisher<rcl_interfaces::msg::Log>("/rosout", rclcpp::RosoutQoS());
    detail::rosout::attach(logger_.get_name(), extras_->rosout);
  }
}

namespace
{
// Packs the 12 byte participant prefix and the 4 byte entity id into one 16 byte key.
detail::Gid to_gid(const eprosima::fastrtps::rtps::GUID_t & guid)
{
  detail::Gid gid{};
  std::memcpy(gid.data(), guid.guidPrefix.value, 12);
  std::memcpy(gid.data() + 12, guid.entityId.value, 4);
  return gid;
}
}  // namespace

// The first list holds readers and the second writers. A publisher has just a writer, a
// subscription just a reader, while services and clients have one of each for request and reply.
Node::EntityGids Node::entity_gids(const PublisherBase & publisher)
{
  return EntityGids{{}, {to_gid(publisher.get_dds_writer()->guid())}};
}

Node::EntityGids Node::entity_gids(const SubscriptionBase & subscription)
{
  return EntityGids{{to_gid(subscription.get_dds_reader()->guid())}, {}};
}

Node::EntityGids Node::entity_gids(ServiceBase & service)
{
  return EntityGids{{service.endpoints().reader_gid()}, {service.endpoints().writer_gid()}};
}

Node::EntityGids Node::entity_gids(ClientBase & client)
{
  return EntityGids{{client.endpoints().reader_gid()}, {client.endpoints().writer_gid()}};
}

// Adds the endpoints to the graph under this node and returns the function that takes them out
// again; after the graph is gone, calling it does nothing.
std::function<void()> Node::register_entity(EntityGids gids)
{
  const uint64_t id = graph_->add_entity(graph_node_, std::move(gids.readers),
      std::move(gids.writers));
  // Weak: an entity may outlive its node and the graph.
  std::weak_ptr<detail::Graph> weak = graph_;
  return [weak, id] {
           if (auto graph = weak.lock()) {
             graph->remove_entity(id);
           }
         };
}

std::vector<std::string> Node::get_node_names() const
{
  return extras_->graph->node_names();
}

std::map<std::string, std::vector<std::string>> Node::get_topic_names_and_types() const
{
  return extras_->graph->topic_names_and_types();
}

std::map<std::string, std::vector<std::string>> Node::get_service_names_and_types() const
{
  return extras_->graph->service_names_and_types();
}

// The name is resolved first, so a relative name is counted under the full topic name the graph is
// asked for.
size_t Node::count_publishers(const std::string & topic_name) const
{
  return extras_->graph->count_publishers(resolve_topic_name(topic_name));
}

size_t Node::count_subscribers(const std::string & topic_name) const
{
  return extras_->graph->count_subscribers(resolve_topic_name(topic_name));
}

}  // namespace rclcpp
