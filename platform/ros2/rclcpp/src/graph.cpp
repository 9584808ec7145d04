/*
 * Keeps a picture of the ROS graph: our own nodes and their entities, the nodes that other
 * participants announce on ros_discovery_info, and the endpoints that DDS discovery finds. A
 * change to our own nodes is stored and then goes through publish(), which sends the whole list
 * again. Fast DDS threads fill in the rest through on_discovery() and take(), and the queries join
 * both under mutex_, matching endpoints to nodes by GUID. settled() and node_complete() compare
 * what was announced with what was found. Graph::of() hands out one shared graph per participant.
 */
#include "rclcpp/detail/graph.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <rmw_dds_common/msg/participant_entities_info.hpp>
#include <rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp>

#include "rclcpp/detail/participant.hpp"

namespace rclcpp
{
namespace detail
{

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using rmw_dds_common::msg::ParticipantEntitiesInfo;

namespace
{


// Holds the names as DDS has them, such as rt/chatter with std_msgs::msg::dds_::String_; the topic
// and service queries turn them into ROS names.
struct Discovered
{
  std::string topic;
  std::string type;
  bool writer;
  rmw_qos_profile_t qos;
};

// The root namespace already ends in the slash: / and talker give /talker, while /robot and talker
// give /robot/talker.
std::string fqn(const std::string & ns, const std::string & name)
{
  return ns == "/" ? "/" + name : ns + "/" + name;
}

// Socket inodes of this process.
std::set<unsigned long> own_sockets()  // NOLINT(runtime/int)
{
  std::set<unsigned long> out;  // NOLINT(runtime/int)
  std::error_code ec;
  for (const auto & fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed by another thread while the directory is read; with an error code
    // such an entry is passed over instead of throwing.
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.compare(0, 8, "socket:[") == 0) {
      // For socket:[12345] the text from position 8 is 12345], and stoul stops at the bracket.
      out.insert(std::stoul(target.substr(8)));
    }
  }
  return out;
}

// UDP ports bound in this network namespace within [first, last], by this process (ours) and
// by others.
void udp_ports(uint32_t first, uint32_t last, std::set<uint32_t> & ours, std::set<uint32_t> & others)
{
  const auto own = own_sockets();
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;  // NOLINT(runtime/int)
    // The inode is the tenth field and is what ties a socket to our own descriptors. The local
    // address reads like 0100007F:1CF2, with the port in hex after the colon: 1CF2 is 7410.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
      timeout >> inode))
    {
      continue;
    }
    const size_t colon = local.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const uint32_t port = static_cast<uint32_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    if (port >= first && port <= last) {
      (own.count(inode) ? ours : others).insert(port);
    }
  }
}

class GraphImpl : public Graph
{
public:
  explicit GraphImpl(std::shared_ptr<Participant> participant)
  : participant_(std::move(participant)), last_participant_(SteadyClock::now())
  {
    auto * dp = participant_->dds_participant();
    own_prefix_ = dp->guid().guidPrefix;
    // Where each participant of our domain takes discovery traffic: one port per participant
    // id, the ids that fit below the next domain's ports.
    const auto & ports = dp->get_qos().wire_protocol().port;
    // With the usual values (base 7400, 250 per domain, 2 per participant, offset 10) domain 1
    // starts at 7400 + 250 + 10 = 7660 and ends at 7660 + 250 - 10 - 1 = 7899, just below domain
    // 2's ports. The end is capped at 65535, the highest UDP port.
    first_discovery_port_ = ports.portBase + ports.domainIDGain * dp->get_domain_id() +
      ports.offsetd1;
    discovery_port_step_ = ports.participantIDGain;
    last_discovery_port_ = std::min<uint32_t>(
      first_discovery_port_ + ports.domainIDGain - ports.offsetd1 - 1, 65535);
    // Events can come from Fast DDS threads as soon as the sink is set, so our own prefix and the
    // ports are filled in before.
    participant_->set_discovery_sink([this](const DiscoveryEvent & e) {on_discovery(e);});
    const auto * members = static_cast<const rosidl_typesupport_introspection_cpp::MessageMembers *>(
      rosidl_typesupport_introspection_cpp::get_message_type_support_handle<ParticipantEntitiesInfo>()
      ->data);
    fdds::DataWriterQos wq = participant_->dds_publisher()->get_default_datawriter_qos();
    wq.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    // One sample is enough for a late joiner, since each one carries the full list of our nodes.
    wq.history().depth = 1;
    wq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    wq.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    // A lost sample is sent again on the next heartbeat: not the default 3 s later.
    wq.reliable_writer_qos().times.heartbeatPeriod = eprosima::fastrtps::Duration_t(0, 100000000);
    writer_ = participant_->create_writer(
      "ros_discovery_info", members, wq, nullptr, fdds::StatusMask::none());
    fdds::DataReaderQos rq = participant_->dds_subscriber()->get_default_datareader_qos();
    // The samples of all participants meet in this reader. Keeping only the last could drop one
    // participant's list for another's before take() has read it.
    rq.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    rq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    rq.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    // Set before the reader exists, as its listener may be called as soon as it is created.
    reader_listener_.graph = this;
    reader_ = participant_->create_reader(
      "ros_discovery_info", members, rq, &reader_listener_, fdds::StatusMask::data_available());
  }

  ~GraphImpl() override
  {
    // Both sources of callbacks are stopped before the members go: first the sink, then the reader
    // with its listener.
    participant_->set_discovery_sink(nullptr);
    participant_->delete_reader(reader_);
    participant_->delete_writer(writer_);
  }

  uint64_t add_node(const std::string & ns, const std::string & name) override
  {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = next_id_++;
      own_nodes_.push_back(OwnNode{id, ns, name});
    }
    publish();
    return id;
  }

  void remove_node(uint64_t node) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(own_nodes_.begin(), own_nodes_.end(),
          [node](const OwnNode & n) {return n.id == node;});
      // An unknown id changes nothing and sends nothing. A known node takes its entities with it,
      // so a later remove_entity() for one of them ends quietly too.
      if (it == own_nodes_.end()) {
        return;
      }
      own_nodes_.erase(it);
      for (auto e = own_entities_.begin(); e != own_entities_.end(); ) {
        e = e->second.node == node ? own_entities_.erase(e) : std::next(e);
      }
    }
    publish();
  }

  uint64_t add_entity(uint64_t node, std::vector<Gid> readers, std::vector<Gid> writers) override
  {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = next_id_++;
      // The node id is not checked here; publish() lists an entity only under a node with the same
      // id.
      own_entities_[id] = OwnEntity{node, std::move(readers), std::move(writers)};
    }
    publish();
    return id;
  }

  void remove_entity(uint64_t entity) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (own_entities_.erase(entity) == 0) {
        return;
      }
    }
    publish();
  }

  std::vector<std::string> node_names() const override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto & n : own_nodes_) {
      out.push_back(fqn(n.ns, n.name));
    }
    for (const auto & kv : remote_nodes_) {
      for (const auto & n : kv.second) {
        out.push_back(fqn(n.first, n.second));
      }
    }
    return out;
  }

  std::map<std::string, std::vector<std::string>> topic_names_and_types() const override
  {
    std::map<std::string, std::set<std::string>> found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto & kv : endpoints_) {
        const Discovered & e = kv.second;
        if (e.topic.compare(0, 3, "rt/") == 0) {
          std::string type = ros_type(e.type);
          if (!type.empty()) {
            // Position 2 keeps the slash: rt/chatter becomes /chatter. The set drops the repeats
            // that several endpoints on a topic bring.
            found[e.topic.substr(2)].insert(type);
          }
        }
      }
    }
    return flatten(found);
  }

  std::map<std::string, std::vector<std::string>> service_names_and_types() const override
  {
    std::map<std::string, std::set<std::string>> found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto & kv : endpoints_) {
        const Discovered & e = kv.second;
        const std::string suffix = "Request";
        // Services are found by their request topic, whether a server reads it or a client writes
        // it. rq/add_two_intsRequest has 22 characters, so the 22 - 2 - 7 = 13 from position 2
        // give /add_two_ints. The size test leaves out a topic with no name between prefix and
        // suffix.
        if (e.topic.compare(0, 3, "rq/") == 0 && e.topic.size() > 3 + suffix.size() &&
          e.topic.compare(e.topic.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
          std::string type = ros_type(e.type, "_Request_");
          if (!type.empty()) {
            found[e.topic.substr(2, e.topic.size() - 2 - suffix.size())].insert(type);
          }
        }
      }
    }
    return flatten(found);
  }

  size_t count_publishers(const std::string & topic) const override {return count(topic, true);}
  size_t count_subscribers(const std::string & topic) const override {return count(topic, false);}

  std::vector<Graph::Endpoint> endpoints() const override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Which node announced which endpoint: ours from our entities, others' from their
    // ros_discovery_info.
    std::map<Gid, std::pair<std::string, std::string>> owner;
    for (const auto & kv : own_entities_) {
      for (const auto & n : own_nodes_) {
        if (n.id == kv.second.node) {
          for (const auto * gids : {&kv.second.readers, &kv.second.writers}) {
            for (const auto & g : *gids) {
              owner[g] = {n.ns, n.name};
            }
          }
        }
      }
    }
    for (const auto & kv : remote_gids_) {
      for (const auto & g : kv.second) {
        owner[g.first] = g.second;
      }
    }
    std::vector<Graph::Endpoint> out;
    for (const auto & kv : endpoints_) {
      Graph::Endpoint e;
      e.dds_topic = kv.second.topic;
      e.dds_type = kv.second.type;
      e.writer = kv.second.writer;
      e.qos = kv.second.qos;
      Gid g;
      // A Gid starts with the 12-byte participant prefix, followed by the 4-byte entity id;
      // guid_of() goes the other way.
      std::memcpy(g.data(), kv.first.guidPrefix.value, 12);
      std::memcpy(g.data() + 12, kv.first.entityId.value, 4);
      std::copy(g.begin(), g.end(), e.gid.begin());
      auto it = owner.find(g);
      // An endpoint that no node has announced, such as one of a plain DDS participant, gets no
      // node name here.
      if (it != owner.end()) {
        e.node_namespace = it->second.first;
        e.node_name = it->second.second;
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  bool settled(std::chrono::milliseconds quiet,
    std::chrono::steady_clock::time_point plain_until) const override
  {
    // Read before mutex_ is taken, so that going through /proc does not hold up the discovery
    // callbacks.
    std::set<uint32_t> ours, bound;
    if (participant_->localhost_only()) {
      udp_ports(first_discovery_port_, last_discovery_port_, ours, bound);
    }
    // Discovery probes the first ports only: two participants past them never meet.
    auto probed = [this](uint32_t port) {
        // The division gives the participant id: 7414 from a first port of 7410 with a step of 2
        // is id 2.
        return (port - first_discovery_port_) / discovery_port_step_ < kProbedParticipantIds;
      };
    const bool we_are_probed = std::any_of(ours.begin(), ours.end(), probed);
    const auto now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (participant_->localhost_only()) {
      // Every participant of the domain is on this host and holds its discovery port: each
      // such port bound by another process is a participant to hear from.
      std::set<uint32_t> heard;
      for (const auto & kv : participants_) {
        heard.insert(kv.second.discovery_ports.begin(), kv.second.discovery_ports.end());
      }
      for (const uint32_t port : bound) {
        // Ports off the step belong to other traffic: 7411 is 1 past 7410 and is skipped. So is a
        // port whose participant has been heard, and one past the probed ids when we are past them
        // as well.
        if ((port - first_discovery_port_) % discovery_port_step_ != 0 || heard.count(port) ||
          (!we_are_probed && !probed(port)))
        {
          continue;
        }
        // One that never answers (stopped, or out of our probes' reach) is waited for a while.
        const auto since = unheard_since_.emplace(port, now).first->second;
        // emplace() keeps an earlier entry, so the grace runs from the first call that saw the
        // port unheard, not from this one.
        if (now - since < kAnswerGrace) {
          return false;
        }
      }
    } else if (participants_.empty() || now - last_participant_ < quiet) {
      return false;  // no way to count them: only a quiet spell says all have answered
    }
    for (const auto & kv : participants_) {
      if (!kv.second.ros) {
        // A plain DDS participant lists nothing: its endpoints are taken as all there once some
        // have come and then none for `quiet`, or once it has had what a ROS one gets for its
        // nodes. One with none may well have none: the caller says how long to give it.
        const auto last = kv.second.last_endpoint;
        const bool none = last == SteadyClock::time_point();
        // With quiet at 200 ms, a participant whose last endpoint came 150 ms ago is still waited
        // for and one at 250 ms is not; after kInfoGrace neither is.
        if (now - kv.second.since < kInfoGrace &&
          (none ? now < plain_until : now - last < quiet))
        {
          return false;
        }
        continue;
      }
      auto gids = remote_gids_.find(kv.first);
      if (gids == remote_gids_.end()) {
        if (now - kv.second.since < kInfoGrace) {
          return false;  // its ros_discovery_info has not arrived yet
        }
        continue;
      }
      // The endpoints it lists exist: however slowly they come, they are waited for.
      for (const auto & g : gids->second) {
        // No grace applies here: the answer stays false until each listed GUID is discovered, or
        // until a new list or the end of the participant removes it.
        if (!endpoints_.count(guid_of(g.first))) {
          return false;
        }
      }
    }
    return true;
  }

  // Our own nodes are complete at once. A remote one needs the endpoints that its participant
  // lists under that name to be discovered; an unknown name gives false. Of several remote nodes
  // with the name, the first found decides.
  bool node_complete(const std::string & name) const override
  {
    auto named = [&name](const std::string & ns, const std::string & n) {return fqn(ns, n) == name;};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto & n : own_nodes_) {
      if (named(n.ns, n.name)) {
        return true;
      }
    }
    for (const auto & kv : remote_nodes_) {
      for (const auto & n : kv.second) {
        if (!named(n.first, n.second)) {
          continue;
        }
        const auto gids = remote_gids_.find(kv.first);
        if (gids == remote_gids_.end()) {
          return false;
        }
        for (const auto & g : gids->second) {
          if (named(g.second.first, g.second.second) && !endpoints_.count(guid_of(g.first))) {
            return false;
          }
        }
        return true;
      }
    }
    return false;
  }

  // Discovery events (Fast DDS threads).
  void on_discovery(const DiscoveryEvent & e)
  {
    const auto prefix = e.guid.guidPrefix;
    std::lock_guard<std::mutex> lock(mutex_);
    switch (e.kind) {
      case DiscoveryEvent::kParticipantFound:
        // Our own participant is left out, so settled() does not wait for itself. Endpoint events
        // have no such test, so ours would count like any other.
        if (prefix != own_prefix_) {
          participants_.emplace(prefix,
            Remote{SteadyClock::now(), e.ros, e.discovery_ports, SteadyClock::time_point()});
          last_participant_ = SteadyClock::now();
        }
        break;
      case DiscoveryEvent::kParticipantGone:
        // A participant that is gone takes its endpoints and nodes with it.
        participants_.erase(prefix);
        remote_nodes_.erase(prefix);
        remote_gids_.erase(prefix);
        for (auto it = endpoints_.begin(); it != endpoints_.end(); ) {
          it = it->first.guidPrefix == prefix ? endpoints_.erase(it) : std::next(it);
        }
        break;
      case DiscoveryEvent::kEndpointFound: {
          endpoints_[e.guid] = Discovered{e.dds_topic, e.dds_type, e.writer, e.qos};
          auto it = participants_.find(prefix);
          if (it != participants_.end()) {
            it->second.last_endpoint = SteadyClock::now();
          }
          break;
        }
      case DiscoveryEvent::kEndpointGone:
        endpoints_.erase(e.guid);
        break;
    }
  }

private:
  using SteadyClock = std::chrono::steady_clock;
  // A ROS participant announces its nodes within milliseconds of being found, but on a
  // loaded machine it can take much longer. Past this one that has not is not waited for.
  static constexpr std::chrono::seconds kInfoGrace{5};
  // A participant's port bound this long without an answer from it is not waited for. On a
  // loaded machine answers have been seen to take over 2 s.
  static constexpr std::chrono::seconds kAnswerGrace{5};

  static rtps::GUID_t guid_of(const Gid & g)
  {
    rtps::GUID_t guid;
    std::memcpy(guid.guidPrefix.value, g.data(), 12);
    std::memcpy(guid.entityId.value, g.data() + 12, 4);
    return guid;
  }

  struct ReaderListener : public fdds::DataReaderListener
  {
    GraphImpl * graph = nullptr;
    void on_data_available(fdds::DataReader * reader) override {graph->take(reader);}
  };

  static std::map<std::string, std::vector<std::string>> flatten(
    const std::map<std::string, std::set<std::string>> & in)
  {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto & kv : in) {
      out[kv.first].assign(kv.second.begin(), kv.second.end());
    }
    return out;
  }

  size_t count(const std::string & topic, bool writers) const
  {
    // The topic has to start with its slash: /chatter gives rt/chatter. Names are compared as they
    // are, with no remapping or expansion.
    const std::string dds = "rt" + topic;
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(
             endpoints_.begin(), endpoints_.end(), [&](const auto & kv) {
               return kv.second.writer == writers && kv.second.topic == dds;
             }));
  }

  void take(fdds::DataReader * reader)
  {
    ParticipantEntitiesInfo info;
    fdds::SampleInfo sample;
    while (reader->take_next_sample(&info, &sample) == ReturnCode_t::RETCODE_OK) {
      // Samples without data only report a change of state. Removal is left to the
      // participant-gone event.
      if (!sample.valid_data) {
        continue;
      }
      rtps::GuidPrefix_t prefix;
      std::memcpy(prefix.value, info.gid.data.data(), 12);
      if (prefix == own_prefix_) {
        continue;
      }
      std::vector<std::pair<std::string, std::string>> nodes;
      std::vector<std::pair<Gid, std::pair<std::string, std::string>>> gids;
      for (const auto & n : info.node_entities_info_seq) {
        nodes.emplace_back(n.node_namespace, n.node_name);
        for (const auto * seq : {&n.reader_gid_seq, &n.writer_gid_seq}) {
          for (const auto & wire : *seq) {
            Gid g;
            std::memcpy(g.data(), wire.data.data(), g.size());
            gids.push_back({g, {n.node_namespace, n.node_name}});
          }
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Each sample replaces the participant's whole entry, so nodes missing from it are gone.
      // Both maps change under one lock, and a query never sees new nodes with old GUIDs.
      remote_nodes_[prefix] = std::move(nodes);
      remote_gids_[prefix] = std::move(gids);
    }
  }

  // The rest of a longer wire Gid (Humble's 24 bytes) stays zero.
  static void append(std::vector<rmw_dds_common::msg::Gid> & seq, const std::vector<Gid> & gids)
  {
    for (const auto & g : gids) {
      rmw_dds_common::msg::Gid wire;
      static_assert(sizeof(wire.data) >= std::tuple_size<Gid>::value, "wire Gid too small");
      std::memcpy(wire.data.data(), g.data(), g.size());
      seq.push_back(wire);
    }
  }

  // Written outside mutex_: the write may deliver to our own reader, whose listener takes
  // mutex_ while Fast DDS holds the reader. publish_mutex_ keeps the writes in state order.
  void publish()
  {
    std::lock_guard<std::mutex> order(publish_mutex_);
    ParticipantEntitiesInfo info;
    // The message is built from the state under mutex_, which is dropped for the write. The order
    // is publish_mutex_ first, then mutex_; a caller that already held mutex_ would deadlock.
    std::unique_lock<std::mutex> lock(mutex_);
    const auto guid = participant_->dds_participant()->guid();
    std::memcpy(info.gid.data.data(), guid.guidPrefix.value, 12);
    std::memcpy(info.gid.data.data() + 12, guid.entityId.value, 4);
    for (const auto & n : own_nodes_) {
      rmw_dds_common::msg::NodeEntitiesInfo node;
      node.node_namespace = n.ns;
      node.node_name = n.name;
      for (const auto & kv : own_entities_) {
        if (kv.second.node == n.id) {
          append(node.reader_gid_seq, kv.second.readers);
          append(node.writer_gid_seq, kv.second.writers);
        }
      }
      // A node without entities is still sent, with empty lists, so that others see its name.
      info.node_entities_info_seq.push_back(std::move(node));
    }
    lock.unlock();
    writer_->write(&info);
  }

  std::shared_ptr<Participant> participant_;
  rtps::GuidPrefix_t own_prefix_;
  fdds::DataWriter * writer_ = nullptr;
  fdds::DataReader * reader_ = nullptr;
  ReaderListener reader_listener_;
  std::mutex publish_mutex_;
  // Guards the node, entity, endpoint and participant records below, which user threads and Fast
  // DDS threads both reach.
  mutable std::mutex mutex_;
  struct OwnNode
  {
    uint64_t id;
    std::string ns, name;
  };
  struct OwnEntity
  {
    uint64_t node;
    std::vector<Gid> readers, writers;
  };
  // Nodes and entities draw from one counter, so an id names only one of them.
  uint64_t next_id_ = 1;
  std::vector<OwnNode> own_nodes_;
  std::map<uint64_t, OwnEntity> own_entities_;
  std::map<rtps::GuidPrefix_t, std::vector<std::pair<std::string, std::string>>> remote_nodes_;
  // A key here, even with an empty list, tells settled() that this participant's
  // ros_discovery_info has arrived.
  std::map<rtps::GuidPrefix_t,
    std::vector<std::pair<Gid, std::pair<std::string, std::string>>>> remote_gids_;
  std::map<rtps::GUID_t, Discovered> endpoints_;
  struct Remote
  {
    SteadyClock::time_point since;  // when it appeared
    // False for a plain DDS participant, which settled() judges by timing instead of by a list.
    bool ros;
    std::vector<uint32_t> discovery_ports;
    SteadyClock::time_point last_endpoint{};  // when the last of its endpoints came
  };
  std::map<rtps::GuidPrefix_t, Remote> participants_;
  SteadyClock::time_point last_participant_;
  uint32_t first_discovery_port_ = 0, last_discovery_port_ = 0, discovery_port_step_ = 1;
  // When each discovery port was first seen bound with nobody heard on it. Mutable because
  // settled(), which is const, records it.
  mutable std::map<uint32_t, SteadyClock::time_point> unheard_since_;
};

}  // namespace

std::string ros_type(const std::string & dds, const std::string & suffix)
{
  const std::string mark = "::dds_::";
  const size_t m = dds.find(mark);
  // The size test keeps mark and suffix from overlapping, so the lengths below cannot wrap.
  if (m == std::string::npos || dds.size() < m + mark.size() + suffix.size() ||
    dds.compare(dds.size() - suffix.size(), suffix.size(), suffix) != 0)
  {
    return "";
  }
  std::string ns = dds.substr(0, m);
  size_t p;
  while ((p = ns.find("::")) != std::string::npos) {
    ns.replace(p, 2, "/");
  }
  // With suffix _, std_msgs::msg::dds_::String_ has 28 characters and the mark at 13: the name
  // takes 28 - 13 - 8 - 1 = 6 from position 21, giving std_msgs/msg/String.
  return ns + "/" + dds.substr(m + mark.size(), dds.size() - m - mark.size() - suffix.size());
}

std::shared_ptr<Graph> Graph::of(const Context::SharedPtr & context)
{
  static std::mutex mutex;
  // Weak: the graph (and its listener) goes before the participant it holds.
  static std::map<Participant *, std::weak_ptr<Graph>> graphs;
  auto participant = context->participant();
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = graphs.begin(); it != graphs.end(); ) {
    it = it->second.expired() ? graphs.erase(it) : std::next(it);
  }
  // The pointer serves only as a key. A live graph holds its participant, so that address cannot
  // be reused while the entry is valid, and expired entries were dropped above. Making the graph
  // under the lock keeps two callers from making one each.
  auto & weak = graphs[participant.get()];
  auto graph = weak.lock();
  if (!graph) {
    graph = std::make_shared<GraphImpl>(participant);
    weak = graph;
  }
  return graph;
}

}  // namespace detail
}  // namespace rclcpp
