// What this process knows of the ROS graph: endpoints from DDS discovery, nodes from
// ros_discovery_info (ours published the way rmw_fastrtps does it). One per participant.
#ifndef RCLCPP__DETAIL__GRAPH_HPP_
#define RCLCPP__DETAIL__GRAPH_HPP_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/context.hpp"
#include "rmw/types.h"

namespace rclcpp
{
namespace detail
{

class Graph
{
public:
  // The graph of the context's participant, made (and attached to discovery) on first call.
  static std::shared_ptr<Graph> of(const Context::SharedPtr & context);

  virtual ~Graph() = default;

  using Gid = std::array<uint8_t, 16>;

  // Our own nodes, announced in ros_discovery_info while registered; add_node returns the id
  // that remove_node and add_entity take.
  virtual uint64_t add_node(const std::string & ns, const std::string & name) = 0;
  virtual void remove_node(uint64_t node) = 0;
  // A node's DDS readers and writers (one publisher, service...), listed with the node until
  // removed. Each change republishes ros_discovery_info.
  virtual uint64_t add_entity(uint64_t node, std::vector<Gid> readers, std::vector<Gid> writers) = 0;
  virtual void remove_entity(uint64_t entity) = 0;

  // Fully qualified names of all nodes known, ours included.
  virtual std::vector<std::string> node_names() const = 0;
  virtual std::map<std::string, std::vector<std::string>> topic_names_and_types() const = 0;
  virtual std::map<std::string, std::vector<std::string>> service_names_and_types() const = 0;
  // Writers / readers on a fully qualified topic.
  virtual size_t count_publishers(const std::string & topic) const = 0;
  virtual size_t count_subscribers(const std::string & topic) const = 0;

  // True once what discovery brings has arrived: every participant there is has been heard
  // of, and every ROS one among them has announced its nodes and all the endpoints it lists.
  // With ROS_LOCALHOST_ONLY=1 the participants there are are those holding a discovery port of
  // the domain on this host (one that does not answer within 5 s is given up on); otherwise
  // there is no counting them, and a spell of `quiet` without a new one is taken for all.
  // A ROS participant whose nodes have not come 5 s after it appeared is not waited for; the
  // endpoints of one whose nodes have come are, however long they take. A plain DDS one's
  // endpoints are waited for until a spell of `quiet` follows the last, at most those 5 s;
  // one that has shown none is not waited for past `plain_until`.
  virtual bool settled(std::chrono::milliseconds quiet,
    std::chrono::steady_clock::time_point plain_until) const = 0;
  // True once a node of this fully qualified name is known with every endpoint it announced
  // (what `settled` waits for, for one node).
  virtual bool node_complete(const std::string & name) const = 0;

  // One discovered reader or writer, with the node that announced it (rmw's unknown-node
  // names when none did) and the QoS it offers. History is not announced: UNKNOWN.
  struct Endpoint
  {
    std::string dds_topic;  // "rt/chatter", "rq/add_twoRequest"
    std::string dds_type;
    bool writer = false;
    std::string node_name = "_NODE_NAME_UNKNOWN_";
    std::string node_namespace = "_NODE_NAMESPACE_UNKNOWN_";
    std::array<uint8_t, 24> gid{};  // GUID, then zeros, as Humble's rmw_fastrtps reports it
    rmw_qos_profile_t qos{};
  };
  virtual std::vector<Endpoint> endpoints() const = 0;
};

// "pkg::msg::dds_::Type_" -> "pkg/msg/Type"; suffix "_Request_" for a service's request; empty
// when it is not a ROS type name.
std::string ros_type(const std::string & dds, const std::string & suffix = "_");

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__GRAPH_HPP_
