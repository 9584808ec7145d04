// ros2: look at and poke a running ROS 2 graph, with ROS 2's command-line verbs and output.
#include <signal.h>
#include <sys/stat.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>

#include <korva_ros2_tools/python_filter.hpp>
#include <korva_ros2_tools/yaml_message.hpp>
#include <rclcpp/detail/message_type.hpp>
#include <rclcpp/detail/participant.hpp>
#include <rclcpp/detail/qos.hpp>
#include <rclcpp/detail/resolve_parameter_overrides.hpp>
#include <rclcpp/rclcpp.hpp>

#include <rosidl_typesupport_introspection_cpp/field_types.hpp>

#include "cli.hpp"
#include "format.hpp"
#include <rclcpp/detail/graph.hpp>

using namespace std::chrono_literals;
using korva_ros2_tools::DynamicMessage;
using korva_ros2_tools::MessageMembers;
namespace fdds = eprosima::fastdds::dds;

namespace
{

// Polled by the wait and publish loops and by AnyReader::take(). Nothing sets it back to false, so
// once a signal has come, a loop entered later ends at its first test. It is atomic because the
// signal handler writes it while the verb's thread reads it.
std::atomic<bool> g_stop{false};
// The number of the last signal caught, 0 for none. main() turns SIGINT into exit status 2; after
// SIGTERM the verb's own status is returned.
std::atomic<int> g_signal{0};

// Does nothing but store to atomics, since little else may be done inside a signal handler. The
// number is stored before the flag, so code that sees g_stop set finds g_signal already filled in.
// It wakes nobody: a sleeping loop notices at its next turn, which is why the waits here are cut
// into short pieces.
void on_signal(int sig)
{
  g_signal = sig;
  g_stop = true;
}

std::string absolute(const std::string & name)
{
  // "chatter" becomes "/chatter", "/chatter" stays as it is, and an empty name becomes "/". The
  // result therefore starts with a slash, which the "rt" + topic names and param_dump's substr(1)
  // depend on.
  return !name.empty() && name[0] == '/' ? name : "/" + name;
}

// Lists a raw DDS endpoint with our node, as ros2cli's publisher or subscription is listed
// with its node; the returned function takes it off again.
std::function<void()> list_with_node(rclcpp::Node & node, const eprosima::fastrtps::rtps::GUID_t & guid,
  bool writer)
{
  // The graph knows an endpoint by 16 bytes: the 12 of the participant's GUID prefix followed by
  // the 4 of the entity id. Another order would make an id that matches no endpoint seen in
  // discovery.
  rclcpp::detail::Gid gid;
  std::memcpy(gid.data(), guid.guidPrefix.value, 12);
  std::memcpy(gid.data() + 12, guid.entityId.value, 4);
  // Just one of the two lists gets the id; the other stays empty, so the node is credited with a
  // single writer or a single reader.
  rclcpp::Node::EntityGids gids;
  (writer ? gids.writers : gids.readers).push_back(gid);
  return node.register_entity(std::move(gids));
}

// rclpy's default incompatible-QoS handlers, which ros2cli's endpoints have: one warning on
// the node's logger for each endpoint met whose QoS cannot match.
std::string rclpy_policy_name(eprosima::fastdds::dds::QosPolicyId_t id)
{
  // The Fast DDS policy id is first turned into the rmw constant, then into rclpy's spelling. A
  // policy without a case here prints as INVALID.
  switch (rclcpp::detail::qos_policy_kind(id)) {
    case RMW_QOS_POLICY_DURABILITY: return "DURABILITY";
    case RMW_QOS_POLICY_DEADLINE: return "DEADLINE";
    case RMW_QOS_POLICY_LIVELINESS: return "LIVELINESS";
    case RMW_QOS_POLICY_RELIABILITY: return "RELIABILITY";
    case RMW_QOS_POLICY_HISTORY: return "HISTORY";
    case RMW_QOS_POLICY_LIFESPAN: return "LIFESPAN";
    default: return "INVALID";
  }
}

// The listener topic_pub gives its writer. Fast DDS keeps the bare pointer and calls it from its
// own threads, so the object must outlive the writer: topic_pub declares it first and deletes the
// writer before it returns.
class IncompatibleWriterWarning : public fdds::DataWriterListener
{
public:
  IncompatibleWriterWarning(rclcpp::Logger logger, std::string topic)
  : logger_(std::move(logger)), topic_(std::move(topic)) {}

  void on_offered_incompatible_qos(
    fdds::DataWriter *, const fdds::OfferedIncompatibleQosStatus & status) override
  {
    // The status names just the most recent policy that failed. With a subscription that differs
    // in both reliability and durability, the warning shows one of them.
    RCLCPP_WARN(
      logger_, "New subscription discovered on topic '%s', requesting incompatible QoS. "
      "No messages will be sent to it. Last incompatible policy: %s", topic_.c_str(),
      rclpy_policy_name(status.last_policy_id).c_str());
  }

private:
  rclcpp::Logger logger_;
  const std::string topic_;
};

// Holds what a verb needs of ROS for its whole run: the rclcpp context, one node and the view of
// the graph. Verbs take it by reference, so the readers, writers and clients they create as locals
// are gone before the destructor shuts the context down. The waiting methods all go through
// wait_until(), which polls the graph.
class Tool
{
public:
  // ros2cli's hidden node unless a name is given (topic pub -n).
  explicit Tool(const std::string & node_name = "")
  {
    // No arguments are passed on, so rclcpp does not interpret any of the command line. This has
    // to run before the node is made, and the graph is looked up last because it belongs to the
    // node's context.
    rclcpp::init(0, nullptr);
    // With process id 4242 the node is "_ros2cli_4242"; the leading underscore makes hidden() drop
    // it from ordinary listings. Without parameter services the node is not picked up by
    // nodes_with_parameters() either, which looks for a list_parameters service.
    node_ = std::make_shared<rclcpp::Node>(
      node_name.empty() ? "_ros2cli_" + std::to_string(getpid()) : node_name,
      rclcpp::NodeOptions().start_parameter_services(false).start_parameter_event_publisher(false));
    graph_ = rclcpp::detail::Graph::of(node_->get_context());
  }
  ~Tool() {rclcpp::shutdown();}

  rclcpp::Node::SharedPtr node() {return node_;}

  // --spin-time: the graph is not taken as complete before this much time since the start.
  void set_spin_time(double seconds)
  {
    // Counted from the construction of the Tool, not from this call. Negative values count as 0. A
    // time longer than the 15 s backstop in wait_until() is honoured, because that limit is raised
    // to spin_until_.
    spin_until_ = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
  }

  // Without a discovery daemon the graph fills in over the first moments: wait until it has
  // brought what is there.
  void settle()
  {
    // The condition is never met, so the wait ends only when the graph has been quiet long enough,
    // the backstop is reached or a signal arrives.
    wait_until([] {return false;});
  }

  // Waits until found() or, without it, until the graph has settled; found()'s last answer.
  bool wait_until(const std::function<bool()> & found)
  {
    // The graph gives up on a silent participant itself; this is only a backstop.
    const auto end = std::max(std::chrono::steady_clock::now() + 15s, spin_until_);
    // found() is asked before the graph's state, so something already known returns at once
    // without waiting for the quiet period.
    while (!g_stop) {
      if (found()) {
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      // Quiet alone is not enough while a requested spin time is still running; passing the
      // backstop is enough by itself.
      if ((graph_->settled(kQuiet) && now >= spin_until_) || now >= end) {
        // Asked once more because discovery goes on in other threads: the thing may have arrived
        // between the first question and the graph's becoming quiet.
        return found();
      }
      std::this_thread::sleep_for(5ms);
    }
    return found();
  }

  // Named things are not waited for once seen.
  bool wait_for_node(const std::string & name)
  {
    return wait_until([&] {return graph_->node_complete(name);});
  }
  bool wait_for_topic(const std::string & topic)
  {
    // A topic counts as present as soon as any endpoint, publisher or subscription, has brought
    // its name. Callers that need somebody sending use wait_for_publisher().
    return wait_until([&] {return node_->get_topic_names_and_types().count(topic) > 0;});
  }
  bool wait_for_publisher(const std::string & topic)
  {
    return wait_until([&] {return graph_->count_publishers(topic) > 0;});
  }

  // The type of a topic as the graph reports it; empty if unknown once the graph has settled.
  std::string topic_type(const std::string & topic)
  {
    std::string type;
    // The condition also does the work: each poll stores its answer in type, and an empty string
    // means not yet. What the last poll stored is what gets returned, so a timeout or a signal
    // yields an empty string.
    wait_until([&] {return !(type = known_type(topic)).empty();});
    return type;
  }
  // The same without waiting.
  std::string known_type(const std::string & topic)
  {
    // Gives the first type when a topic has several. type_of() checks for that case separately and
    // refuses it.
    auto topics = node_->get_topic_names_and_types();
    auto it = topics.find(topic);
    return it != topics.end() && !it->second.empty() ? it->second.front() : "";
  }

private:
  // Off loopback the participants cannot be counted. Most answer our announcement within
  // milliseconds, but on a loaded machine some take longer: this long without a new one is
  // taken to mean all have answered.
  static constexpr std::chrono::milliseconds kQuiet{400};

  rclcpp::Node::SharedPtr node_;
  std::shared_ptr<rclcpp::detail::Graph> graph_;
  // Default initialisers run in order of declaration and before the constructor's body. So start_
  // must stay ahead of spin_until_, which copies it, and the time spent in rclcpp::init and in
  // creating the node counts towards the spin time.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point spin_until_ = start_;
};

// A raw reader of any type; samples are handed to the caller's thread.
class AnyReader : public fdds::DataReaderListener
{
public:
  // watch_lost: lost samples wake take() and are counted for lost().
  AnyReader(rclcpp::Node & node, const std::string & topic, const MessageMembers * members,
    const rmw_qos_profile_t & qos, bool watch_lost = false)
  : participant_(node.get_context()->participant()), members_(members),
    logger_(node.get_logger()), topic_(topic)
  {
    // In a StatusMask << adds a status. Only the statuses named in the mask reach this listener,
    // so a new callback override also needs its status added here.
    fdds::StatusMask mask =
      fdds::StatusMask::data_available() << fdds::StatusMask::requested_incompatible_qos();
    if (watch_lost) {
      mask << fdds::StatusMask::sample_lost();
    }
    // ROS topics carry the prefix "rt" in DDS: "/chatter" is read as "rt/chatter", so the topic
    // must already start with a slash. Callbacks may arrive from another thread before the
    // constructor is done; that works because the reader is created in the body, when the mutex
    // and the counters are already initialised.
    reader_ = participant_->create_reader("rt" + topic, members, qos, this, mask);
    unlist_ = list_with_node(node, reader_->guid(), false);
  }
  ~AnyReader() override
  {
    // The node's listing goes first, while the reader still exists. The reader is then deleted in
    // the body, before the members are destroyed, since its callbacks use the mutex and the
    // condition variable.
    unlist_();
    participant_->delete_reader(reader_);
  }

  void on_data_available(fdds::DataReader *) override
  {
    // pending_ is a hint to look at the reader, not a count of waiting samples: one callback may
    // stand for several samples, and take() puts it back to 0 before it reads.
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
    cv_.notify_all();
  }

  void on_requested_incompatible_qos(
    fdds::DataReader *, const fdds::RequestedIncompatibleQosStatus & status) override
  {
    RCLCPP_WARN(
      logger_, "New publisher discovered on topic '%s', offering incompatible QoS. "
      "No messages will be received from it. Last incompatible policy: %s", topic_.c_str(),
      rclpy_policy_name(status.last_policy_id).c_str());
  }

  void on_sample_lost(fdds::DataReader *, const fdds::SampleLostStatus & status) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // total_count is the running total kept by DDS, so it replaces the old value rather than being
    // added to it. lost() works out the difference.
    lost_total_ = status.total_count;
    cv_.notify_all();
  }

  // Messages lost since the last call, and all lost so far (rclpy's message-lost event).
  bool lost(int & change, int & total)
  {
    // If 3 samples were lost and none reported, this gives change 3 and total 3; called again
    // straight away it gives change 0 and returns false. It also marks the loss as reported, which
    // take() waits on: a reader made with watch_lost must have this called between takes, or
    // take() stops waiting and its caller's loop spins.
    std::lock_guard<std::mutex> lock(mutex_);
    change = lost_total_ - lost_reported_;
    total = lost_reported_ = lost_total_;
    return change > 0;
  }

  // Takes the next sample into msg, waiting up to timeout.
  bool take(DynamicMessage & msg, std::chrono::milliseconds timeout)
  {
    fdds::SampleInfo info;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Ends early for a sample, a stop or an unreported loss. The signal handler does not notify
      // the condition variable, so a stop may be seen only when the timeout runs out; callers keep
      // it at 100 ms for that reason.
      cv_.wait_for(lock, timeout,
        [this] {return pending_ > 0 || g_stop || lost_total_ != lost_reported_;});
      // Cleared before reading, not after. A sample that arrives while the loop below runs raises
      // it again, and the next call then returns to the reader at once. Clearing it afterwards
      // would wipe out that notice and leave the sample lying until the next one came.
      pending_ = 0;
    }
    // Read without holding the mutex, so the callbacks are not held up meanwhile. Samples without
    // valid data only tell of a change of an instance's state, such as a writer going away, and
    // are skipped. This is also tried after a timeout, which costs one call that finds nothing.
    while (reader_->take_next_sample(msg.data(), &info) == ReturnCode_t::RETCODE_OK) {
      if (info.valid_data) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pending_;  // there may be more
        return true;
      }
    }
    return false;
  }

private:
  // Kept so that the participant is still there when the destructor has it delete the reader.
  std::shared_ptr<rclcpp::detail::Participant> participant_;
  const MessageMembers * members_;
  rclcpp::Logger logger_;
  const std::string topic_;
  fdds::DataReader * reader_ = nullptr;
  std::function<void()> unlist_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // pending_ and the two loss counters are shared between Fast DDS's threads and the caller's;
  // they are touched only with mutex_ held.
  int pending_ = 0;
  // The total last told by DDS and the part of it already handed out by lost(). They differ
  // exactly while there is a loss to report.
  int lost_total_ = 0, lost_reported_ = 0;
};

using korva_ros2_tools::Args;
using korva_ros2_tools::CliExit;
using korva_ros2_tools::Parser;
namespace check = korva_ros2_tools::check;

// A verb's failure as ros2cli reports one: the text on stderr, status 1.
struct Failure : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// A usage error found after parsing, reported by the verb's parser.
struct UsageError : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

using Graph = rclcpp::detail::Graph;

// A snapshot by value: later discovery does not change it. Code that keeps pointers into it, as
// topic_info does, must keep the vector itself alive.
std::vector<Graph::Endpoint> endpoints(Tool & tool)
{
  return Graph::of(tool.node()->get_context())->endpoints();
}

// "pkg::msg::dds_::Type_" -> "pkg/msg/Type"; suffix "_Request_" for a service's request.
std::string ros_type(const std::string & dds, const std::string & suffix = "_")
{
  // "std_msgs::msg::dds_::String_" has the mark at 13: "std_msgs::msg" becomes "std_msgs/msg" and
  // the type "std_msgs/msg/String". With suffix "_Request_", "std_srvs::srv::dds_::Empty_Request_"
  // gives "std_srvs/srv/Empty". A name of another shape, as from a DDS program that is not ROS,
  // gives an empty string.
  const std::string mark = "::dds_::";
  const size_t m = dds.find(mark);
  // The length is tested before the end of the name is compared, so the subtractions here and in
  // the final substr cannot go below zero.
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
  return ns + "/" + dds.substr(m + mark.size(), dds.size() - m - mark.size() - suffix.size());
}

// A name with a part starting with "_" is hidden, as rclpy decides.
bool hidden(const std::string & name)
{
  // "/_a" and "/a/_b" are hidden, "/a_b" is not. The second test is for a bare name with no slash,
  // such as the last part that node_list and hidden_node cut off.
  return name.find("/_") != std::string::npos || (!name.empty() && name[0] == '_');
}

// ---- QoS from the command line ----

const std::vector<std::string> kProfiles{"unknown", "system_default", "sensor_data",
  "services_default", "parameters", "parameter_events", "action_status_default"};
// In this and the two lists below, a word's place is its value in the matching rmw enum:
// "keep_last" is at 1, as RMW_QOS_POLICY_HISTORY_KEEP_LAST is. configure_qos casts the index, so
// the order may not be changed. kProfiles is matched by name and is free of this rule.
const std::vector<std::string> kHistories{"system_default", "keep_last", "keep_all", "unknown"};
const std::vector<std::string> kReliabilities{"system_default", "reliable", "best_effort",
  "unknown"};
const std::vector<std::string> kDurabilities{"system_default", "transient_local", "volatile",
  "unknown"};

// "unknown" has no line of its own and falls through to the last return, as would any word not
// handled here. A name added to kProfiles therefore needs a line here as well.
rmw_qos_profile_t preset(const std::string & name)
{
  if (name == "system_default") {return rmw_qos_profile_system_default;}
  if (name == "sensor_data") {return rmw_qos_profile_sensor_data;}
  if (name == "services_default") {return rmw_qos_profile_services_default;}
  if (name == "parameters") {return rmw_qos_profile_parameters;}
  if (name == "parameter_events") {return rmw_qos_profile_parameter_events;}
  if (name == "action_status_default") {
    rmw_qos_profile_t p = rmw_qos_profile_default;
    p.depth = 1;
    p.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    return p;
  }
  return rmw_qos_profile_unknown;
}

// ros2topic's profile_configure_short_keys: overrides, and depth 1 for a transient-local
// profile of depth 0.
void configure_qos(rmw_qos_profile_t & p, const Args & args)
{
  // Options not given come back empty and leave the profile's value alone. Each find must hit: a
  // word missing from its list would give an index one past the end. The options must therefore
  // offer these same lists as their choices.
  const std::string history = args.get("qos_history");
  if (!history.empty()) {
    p.history = static_cast<rmw_qos_history_policy_t>(
      std::find(kHistories.begin(), kHistories.end(), history) - kHistories.begin());
  }
  const std::string durability = args.get("qos_durability");
  if (!durability.empty()) {
    p.durability = static_cast<rmw_qos_durability_policy_t>(
      std::find(kDurabilities.begin(), kDurabilities.end(), durability) - kDurabilities.begin());
  }
  const std::string reliability = args.get("qos_reliability");
  if (!reliability.empty()) {
    p.reliability = static_cast<rmw_qos_reliability_policy_t>(std::find(
        kReliabilities.begin(), kReliabilities.end(), reliability) - kReliabilities.begin());
  }
  // 0 and negative depths count as not given. The fallback to 1 looks at the durability after any
  // override above, so this has to stay last: system_default with --qos-durability transient_local
  // ends up with depth 1, because that profile's depth is 0.
  const long depth = args.integer("qos_depth", -1);
  if (depth > 0) {
    p.depth = static_cast<size_t>(depth);
  } else if (p.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL && p.depth == 0) {
    p.depth = 1;
  }
}

bool qos_given(const Args & args)
{
  // Asks whether an option is present, not what it says. One is enough to turn off echo's matching
  // to the publishers, so even --qos-depth alone fixes reliability and durability at the profile's
  // values.
  for (const char * k : {"qos_profile", "qos_reliability", "qos_durability", "qos_depth",
      "qos_history"})
  {
    if (args.has(k)) {
      return true;
    }
  }
  return false;
}

void add_qos_options(Parser & p, const std::string & verb_word, const std::string & profile_help,
  const std::string & reliability_default, const std::string & durability_default,
  const std::string & history_default)
{
  // The three default texts are only for the help. What is really used when an option is absent is
  // set by the verb, so the texts passed in must be kept in step with topic_pub.
  p.option({"--qos-profile"}, profile_help, "", nullptr, kProfiles);
  p.option({"--qos-depth"}, "Queue size setting to " + verb_word +
    " with (overrides depth value of --qos-profile option)", "N", check::integer());
  p.option({"--qos-history"}, "History of samples setting to " + verb_word +
    " with (overrides history value of --qos-profile option, default: " + history_default + ")",
    "", nullptr, kHistories);
  p.option({"--qos-reliability"}, "Quality of service reliability setting to " + verb_word +
    " with (overrides reliability value of --qos-profile option, default: " +
    reliability_default + ")", "", nullptr, kReliabilities);
  p.option({"--qos-durability"}, "Quality of service durability setting to " + verb_word +
    " with (overrides durability value of --qos-profile option, default: " +
    durability_default + ")", "", nullptr, kDurabilities);
}

// ---- node ----

int node_list(Tool & tool, const Args & args)
{
  tool.settle();
  auto names = tool.node()->get_node_names();
  // std::unique removes only neighbours, hence the sort first. Several nodes of the same name show
  // as one line, and the count is of distinct names.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!args.flag("all")) {
    // Only the last part of the name decides: "/ns/_x" is hidden, "/_ns/talker" is not. Our own
    // "_ros2cli_" node drops out here, and shows with -a.
    names.erase(std::remove_if(names.begin(), names.end(),
      [](const std::string & n) {return hidden(n.substr(n.rfind('/') + 1));}), names.end());
  }
  if (args.flag("count_nodes")) {
    std::cout << names.size() << "\n";
    return 0;
  }
  for (const auto & n : names) {
    std::cout << n << "\n";
  }
  return 0;
}

std::string full_name(const std::string & ns, const std::string & name)
{
  // Root namespace "/" and "talker" give "/talker"; "/a" and "b" give "/a/b". An empty namespace
  // is treated as the root.
  return ns + (!ns.empty() && ns.back() == '/' ? "" : "/") + name;
}

int node_info(Tool & tool, const Args & args)
{
  // Compared as typed, without a slash being added, so it must be the full name that node list
  // prints.
  const std::string name = args.get("node_name");
  tool.wait_for_node(name);
  const auto nodes = tool.node()->get_node_names();
  // Here duplicates are kept, unlike in node_list, because their number is what the warning tells.
  const auto count = std::count(nodes.begin(), nodes.end(), name);
  if (count > 1) {
    std::cerr << "There are " << count << " nodes in the graph with the exact name \"" << name
              << "\". You are seeing information about only one of them.\n";
  }
  if (count == 0) {
    throw Failure("Unable to find node '" + name + "'");
  }
  const bool include_hidden = args.flag("include_hidden");
  // name -> types, per block
  std::map<std::string, std::set<std::string>> subs, pubs, servers, clients;
  for (const auto & e : endpoints(tool)) {
    if (full_name(e.node_namespace, e.node_name) != name) {
      continue;
    }
    // The DDS name tells what the endpoint is for: "rt/" is a topic, "rq/" the request side of a
    // service. "rt/chatter" without its first two characters is "/chatter". Endpoints with another
    // prefix, the replies among them, are passed over.
    const std::string & t = e.dds_topic;
    if (t.compare(0, 3, "rt/") == 0) {
      const std::string type = ros_type(e.dds_type);
      if (!type.empty()) {
        (e.writer ? pubs : subs)[t.substr(2)].insert(type);
      }
    } else if (t.compare(0, 3, "rq/") == 0 && t.size() > 10 &&
      t.compare(t.size() - 7, 7, "Request") == 0)
    {
      // The request topic is enough to tell both roles: a client writes requests and a server
      // reads them. "rq/add_two_intsRequest" is 22 long; dropping "rq" in front and "Request"
      // behind leaves 13 characters, "/add_two_ints". The size test above requires at least one
      // character of name between the two.
      const std::string type = ros_type(e.dds_type, "_Request_");
      if (!type.empty()) {
        (e.writer ? clients : servers)[t.substr(2, t.size() - 9)].insert(type);
      }
    }
  }
  // Lines are gathered first and joined with newlines, the final one coming from the print, so
  // hidden entries leave no gap. An entry with several types reads "    /name: type1, type2".
  auto block = [include_hidden](const char * title,
      const std::map<std::string, std::set<std::string>> & items) {
      std::cout << "  " << title << ":\n";
      std::string lines;
      for (const auto & kv : items) {
        if (!include_hidden && hidden(kv.first)) {
          continue;
        }
        lines += (lines.empty() ? "" : "\n") + std::string("    ") + kv.first + ": ";
        bool first = true;
        for (const auto & type : kv.second) {
          lines += (first ? "" : ", ") + type;
          first = false;
        }
      }
      std::cout << lines << "\n";  // an empty block still prints its empty line
    };
  std::cout << name << "\n";
  block("Subscribers", subs);
  block("Publishers", pubs);
  block("Service Servers", servers);
  block("Service Clients", clients);
  block("Action Servers", {});
  block("Action Clients", {});
  return 0;
}

// ---- topic ----

void print_names_and_types(
  const std::map<std::string, std::vector<std::string>> & items, bool with_types)
{
  // A topic with two types prints as "/name [type1, type2]". The map keeps its keys sorted, so no
  // separate sort is needed.
  for (const auto & kv : items) {
    std::cout << kv.first;
    if (with_types) {
      std::cout << " [";
      for (size_t i = 0; i < kv.second.size(); ++i) {
        std::cout << (i ? ", " : "") << kv.second[i];
      }
      std::cout << "]";
    }
    std::cout << "\n";
  }
}

std::map<std::string, std::vector<std::string>> visible_topics(Tool & tool, bool include_hidden)
{
  auto topics = tool.node()->get_topic_names_and_types();
  for (auto it = topics.begin(); it != topics.end(); ) {
    // erase returns the element after the erased one; advancing the old iterator instead would use
    // one that is no longer valid.
    it = !include_hidden && hidden(it->first) ? topics.erase(it) : std::next(it);
  }
  return topics;
}

int topic_list(Tool & tool, const Args & args)
{
  tool.settle();
  const auto topics = visible_topics(tool, args.flag("include_hidden_topics"));
  // The count wins over --verbose, and --verbose over --show-types, since the verbose form prints
  // the types anyway. Hidden topics are already gone, so the count leaves them out too.
  if (args.flag("count_topics")) {
    std::cout << topics.size() << "\n";
    return 0;
  }
  if (!args.flag("verbose")) {
    print_names_and_types(topics, args.flag("show_types"));
    return 0;
  }
  // With no topics the verbose form prints nothing at all, not even its two headings.
  if (topics.empty()) {
    return 0;
  }
  for (const bool publishers : {true, false}) {
    std::cout << (publishers ? "Published" : "Subscribed") << " topics:\n";
    for (const auto & kv : topics) {
      // Asked of the graph now, while the names come from the snapshot above. A topic whose last
      // publisher has just left gives 0 and is skipped. One with both publishers and subscribers
      // is listed under both headings.
      const size_t n = publishers ? tool.node()->count_publishers(kv.first) :
        tool.node()->count_subscribers(kv.first);
      if (n == 0) {
        continue;
      }
      std::cout << " * " << kv.first << " [";
      for (size_t i = 0; i < kv.second.size(); ++i) {
        std::cout << (i ? ", " : "") << kv.second[i];
      }
      std::cout << "] " << n << " " << (publishers ? "publisher" : "subscriber")
                << (n > 1 ? "s" : "") << "\n";
    }
    std::cout << "\n";
  }
  return 0;
}

int topic_type(Tool & tool, const Args & args)
{
  tool.wait_for_topic(args.get("topic_name"));
  const auto topics = visible_topics(tool, args.flag("include_hidden_topics"));
  auto it = topics.find(args.get("topic_name"));
  // Missing, or hidden without --include-hidden-topics: status 1 and no output. The wait above
  // does not look at the hidden rule, so a hidden topic ends it as soon as it is seen.
  if (it == topics.end()) {
    return 1;
  }
  for (const auto & t : it->second) {
    std::cout << t << "\n";
  }
  return 0;
}

std::string policy_name(const rmw_qos_profile_t & q, char which)
{
  // These tables follow the order of the rmw enums, since the policy's value is the index. The
  // same order is used by the lists configure_qos reads.
  static const char * history[] = {"SYSTEM_DEFAULT", "KEEP_LAST", "KEEP_ALL", "UNKNOWN"};
  static const char * reliability[] = {"SYSTEM_DEFAULT", "RELIABLE", "BEST_EFFORT", "UNKNOWN"};
  static const char * durability[] = {"SYSTEM_DEFAULT", "TRANSIENT_LOCAL", "VOLATILE", "UNKNOWN"};
  static const char * liveliness[] = {"SYSTEM_DEFAULT", "AUTOMATIC", "MANUAL_BY_NODE",
    "MANUAL_BY_TOPIC", "UNKNOWN"};
  switch (which) {
    // A value beyond the table, such as one added to the enum later, is cut down to the last
    // entry: a reliability of 4 reads as index 3, "UNKNOWN".
    case 'h': return history[std::min<int>(q.history, 3)];
    case 'r': return reliability[std::min<int>(q.reliability, 3)];
    case 'd': return durability[std::min<int>(q.durability, 3)];
    default: return liveliness[std::min<int>(q.liveliness, 4)];
  }
}

// rclpy's Duration str().
std::string duration_text(const rmw_time_t & t)
{
  // Put together, the two numbers are 9223372036854775807 ns, the largest signed 64-bit count,
  // which stands for no limit. Any other value becomes one number: 1 s and 500 ns print as
  // "1000000500 nanoseconds".
  if (t.sec == 9223372036ULL && t.nsec == 854775807ULL) {
    return "Infinite";
  }
  return std::to_string(t.sec * 1000000000ULL + t.nsec) + " nanoseconds";
}

// rclpy's TopicEndpointInfo str().
std::string endpoint_text(const Graph::Endpoint & e, const std::string & type)
{
  std::string gid;
  // Two hex digits per byte with dots between, as in "01.0f". The buffer has room for the two
  // digits and the ending zero.
  for (size_t i = 0; i < e.gid.size(); ++i) {
    char b[4];
    std::snprintf(b, sizeof(b), "%02x", e.gid[i]);
    gid += (i ? "." : "") + std::string(b);
  }
  // The depth is added only for KEEP_LAST, as in "KEEP_LAST (10)", because the other kinds do not
  // use it.
  const std::string history = e.qos.history == RMW_QOS_POLICY_HISTORY_KEEP_LAST ?
    policy_name(e.qos, 'h') + " (" + std::to_string(e.qos.depth) + ")" : policy_name(e.qos, 'h');
  return "Node name: " + e.node_name + "\n" +
         "Node namespace: " + e.node_namespace + "\n" +
         "Topic type: " + type + "\n" +
         "Endpoint type: " + (e.writer ? "PUBLISHER" : "SUBSCRIPTION") + "\n" +
         "GID: " + gid + "\n" +
         "QoS profile:\n" +
         "  Reliability: " + policy_name(e.qos, 'r') + "\n" +
         "  History (Depth): " + history + "\n" +
         "  Durability: " + policy_name(e.qos, 'd') + "\n" +
         "  Lifespan: " + duration_text(e.qos.lifespan) + "\n" +
         "  Deadline: " + duration_text(e.qos.deadline) + "\n" +
         "  Liveliness: " + policy_name(e.qos, 'l') + "\n" +
         "  Liveliness lease duration: " + duration_text(e.qos.liveliness_lease_duration);
}

int topic_info(Tool & tool, const Args & args)
{
  // Every endpoint of the topic is counted and listed: the whole graph is waited for.
  tool.settle();
  const std::string topic = args.get("topic_name");
  const auto topics = tool.node()->get_topic_names_and_types();
  auto it = topics.find(topic);
  if (it == topics.end()) {
    throw Failure("Unknown topic '" + topic + "'");
  }
  const bool verbose = args.flag("verbose");
  const char * end = verbose ? "\n\n" : "\n";
  // A single type is printed bare. With two types the text is "['a/msg/A', 'b/msg/B']": the
  // bracket opened here is filled by the loop and closed after it.
  std::string type = it->second.size() == 1 ? it->second.front() : "[";
  if (it->second.size() != 1) {  // Python prints the list
    for (size_t i = 0; i < it->second.size(); ++i) {
      type += (i ? ", '" : "'") + it->second[i] + "'";
    }
    type += "]";
  }
  std::cout << "Type: " << type << end;
  // Taken once for both passes, so the publisher and subscription counts describe the same moment.
  // The pointers gathered below point into this vector.
  const auto all = endpoints(tool);
  for (const bool writers : {true, false}) {
    std::vector<const Graph::Endpoint *> found;
    for (const auto & e : all) {
      if (e.writer == writers && e.dds_topic == "rt" + topic) {
        found.push_back(&e);
      }
    }
    std::cout << (writers ? "Publisher count: " : "Subscription count: ") << found.size() << end;
    if (verbose) {
      for (const auto * e : found) {
        std::cout << endpoint_text(*e, ros_type(e->dds_type)) << end;
      }
    }
  }
  return 0;
}

// ros2topic echo's choice without QoS options: sensor data, reliable or transient local
// only when every publisher offers it.
rmw_qos_profile_t echo_qos(Tool & tool, const std::string & topic, const Args & args)
{
  // --qos-profile is itself one of the options qos_given looks for. So a profile named by the user
  // is never altered by the publishers' offers; only the sensor_data default is.
  rmw_qos_profile_t qos = preset(args.get("qos_profile", "sensor_data"));
  if (qos_given(args)) {
    configure_qos(qos, args);
    return qos;
  }
  // Each comparison adds 0 or 1. With 3 publishers of which 2 are reliable, reliable is 2: the
  // reader stays best effort and the notice is printed. A reliable reader would not be matched
  // with the third. With 3 of 3 it becomes reliable. Durability is decided on its own in the same
  // way.
  size_t publishers = 0, reliable = 0, transient = 0;
  for (const auto & e : endpoints(tool)) {
    if (e.writer && e.dds_topic == "rt" + topic) {
      ++publishers;
      reliable += e.qos.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE;
      transient += e.qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    }
  }
  // Without publishers both counts are 0 and would equal publishers, which would wrongly read as
  // every publisher offering both. So the profile is returned unchanged.
  if (publishers == 0) {
    return qos;
  }
  if (reliable == publishers) {
    qos.reliability = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
  } else if (reliable > 0) {
    std::cout << "Some, but not all, publishers are offering QoSReliabilityPolicy.RELIABLE. "
      "Falling back to QoSReliabilityPolicy.BEST_EFFORT as it will connect to all publishers"
              << std::endl;
  }
  if (transient == publishers) {
    qos.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
  } else if (transient > 0) {
    std::cout << "Some, but not all, publishers are offering "
      "QoSDurabilityPolicy.TRANSIENT_LOCAL. Falling back to QoSDurabilityPolicy.VOLATILE as it "
      "will connect to all publishers" << std::endl;
  }
  return qos;
}

// The type of a topic from the graph, or a failure after ros2cli's warning.
std::string type_of(Tool & tool, const std::string & topic, bool blocking)
{
  // Waits until the type is known or the graph has settled. Only after that does the warning come;
  // a blocking caller then goes on polling without a time limit until a signal.
  std::string type = tool.topic_type(topic);
  if (type.empty() && !g_stop) {
    std::cout << "WARNING: topic [" << topic << "] does not appear to be published yet"
              << std::endl;
    while (blocking && type.empty() && !g_stop) {
      std::this_thread::sleep_for(50ms);
      type = tool.known_type(topic);
    }
  }
  // Looked at afresh, because known_type() hands back one type and hides that there are more. A
  // result of several types cannot be read with one reader, so it is an error whichever came
  // first.
  const auto topics = tool.node()->get_topic_names_and_types();
  auto it = topics.find(topic);
  if (it != topics.end() && it->second.size() > 1) {
    std::string list;
    for (size_t i = 0; i < it->second.size(); ++i) {
      list += (i ? ", " : "") + it->second[i];
    }
    throw Failure("Cannot echo topic '" + topic + "', as it contains more than one type: [" +
            list + "]");
  }
  return type;
}

// The message as the bytes on the wire (with their encapsulation), as rclpy hands a raw
// subscription one. Written again from what was received: padding reads as zeros.
std::string raw_bytes(const MessageMembers * members, void * message)
{
  // The payload is made as large as the size provider says this message needs, and frees its
  // buffer when it goes out of scope. The bytes are copied out with their length, since zeros may
  // occur among them.
  rclcpp::detail::MessageType type(members);
  eprosima::fastrtps::rtps::SerializedPayload_t payload(type.getSerializedSizeProvider(message)());
  if (!type.serialize(message, &payload)) {
    throw Failure("Could not serialize the message");
  }
  return std::string(reinterpret_cast<const char *>(payload.data), payload.length);
}

// Puts the split name together for error texts. Empty parts were dropped when it was split, so
// "a..b" is reported as "a.b".
std::string joined_field(const std::vector<std::string> & field)
{
  std::string joined;
  for (size_t i = 0; i < field.size(); ++i) {
    joined += (i ? "." : "") + field[i];
  }
  return joined;
}

int topic_echo(Tool & tool, const Args & args)
{
  if (args.flag("lost_messages")) {
    std::cerr << "WARNING: '--lost-messages' is deprecated; lost messages are reported by default"
              << std::endl;
  }
  const std::string topic = absolute(args.get("topic_name"));
  std::vector<std::string> field;
  if (args.has("field")) {
    const std::string f = args.get("field");
    size_t start = 0;
    // min() turns a missing dot into the end of the text, so the last part is cut like the others
    // and start then moves past the end. Leading, trailing and doubled dots give empty parts,
    // which are skipped; a field of "." leaves nothing and fails.
    while (start <= f.size()) {
      const size_t dot = std::min(f.find('.', start), f.size());
      if (dot > start) {
        field.push_back(f.substr(start, dot - start));
      }
      start = dot + 1;
    }
    if (field.empty()) {
      throw Failure("Invalid field value '" + f + "'");
    }
  }
  const size_t truncate = args.flag("full_length") ? 0 :
    static_cast<size_t>(args.integer("truncate_length", 128));
  const bool no_arr = args.flag("no_arr");
  const bool no_str = args.flag("no_str");
  const bool csv = args.flag("csv");
  const bool once = args.flag("once");
  const bool raw = args.flag("raw");
  const bool report_lost = !args.flag("no_lost_messages");
  // Built before anything is waited for, so an exception over the expression comes at once and not
  // after the first message.
  std::unique_ptr<korva_ros2_tools::PythonFilter> filter;
  if (!args.get("filter_expr").empty()) {
    filter = std::make_unique<korva_ros2_tools::PythonFilter>(args.get("filter_expr"));
  }
  std::string type = args.get("message_type");
  // This comes before echo_qos, which counts the publishers the graph knows. With a type on the
  // command line there is no wait, so the QoS is chosen from whatever has been discovered by then,
  // possibly nothing.
  if (type.empty()) {
    tool.wait_for_publisher(topic);
  }
  rmw_qos_profile_t qos = echo_qos(tool, topic, args);
  if (!args.has("qos_depth")) {
    qos.depth = std::max<size_t>(qos.depth, 100);  // room for bursts while we print
  }
  if (type.empty()) {
    type = type_of(tool, topic, false);
    if (type.empty()) {
      throw Failure("Could not determine the type for the passed topic");
    }
  }
  const MessageMembers * members = korva_ros2_tools::members_of(
    korva_ros2_tools::load_message_type(type));
  // Created once the type and the QoS are settled, since neither is changed on a reader
  // afterwards. The single msg below is filled again for each sample, so nothing taken from it may
  // be kept past one turn of the loop.
  AnyReader reader(*tool.node(), topic, members, qos, report_lost);
  DynamicMessage msg(members);
  while (!g_stop) {
    int lost_change = 0, lost_total = 0;
    // lost() is called first and report_lost tested second: the loss has to be marked as reported
    // even when it is not printed.
    if (reader.lost(lost_change, lost_total) && report_lost) {
      std::cout << "A message was lost!!!\n\ttotal count change:" << lost_change
                << "\n\ttotal count: " << lost_total << "---" << std::endl;
    }
    if (!reader.take(msg, 100ms)) {
      continue;
    }
    // The raw branch ends each turn itself. As the field is checked only here, --raw with --field
    // fails when the first message arrives, not at the start.
    if (raw) {
      // rclpy's raw message is bytes: no fields to select, printed as Python prints bytes.
      if (!field.empty()) {
        throw Failure("Invalid field '" + joined_field(field) + "': 'bytes' object has no "
                "attribute '" + field.front() + "'");
      }
      const std::string bytes = raw_bytes(members, msg.data());
      if (filter && !filter->matches_bytes(bytes)) {
        continue;
      }
      std::cout << korva_ros2_tools::python_bytes(bytes) << (csv ? "\n" : "\n---\n")
                << std::flush;
      if (once) {
        break;
      }
      continue;
    }
    // No member means the whole message; select_field replaces this by the field and the address
    // of its data inside msg.
    korva_ros2_tools::FieldRef ref{nullptr, msg.data()};
    if (!field.empty()) {
      try {
        ref = korva_ros2_tools::select_field(members, msg.data(), field);
      } catch (const std::runtime_error & e) {
        throw Failure("Invalid field '" + joined_field(field) + "': " + e.what());
      }
    }
    // Sorts the selection into two cases. The whole message, or a single nested message, has
    // members and is shown as a message. A plain value or an array leaves shown null and is
    // printed as Python would print the value. For "pose.position" it is the nested type's
    // members; for "pose.position.x" it is null.
    const MessageMembers * shown = members;
    if (ref.member && !ref.member->is_array_ &&
      ref.member->type_id_ == rosidl_typesupport_introspection_cpp::ROS_TYPE_MESSAGE)
    {
      shown = static_cast<const MessageMembers *>(ref.member->members_->data);
    } else if (ref.member) {
      shown = nullptr;
    }
    // The expression is applied to the selected part, not to the whole message. What it rejects
    // jumps past the --once test, so --once waits for the first message that is actually printed.
    if (filter && !(shown ? filter->matches(shown, ref.data) :
      filter->matches(ref.member, nullptr, ref.data)))
    {
      continue;
    }
    if (!shown) {
      std::cout << korva_ros2_tools::field_to_python_str(*ref.member, ref.data)
                << (csv ? "\n" : "\n---\n") << std::flush;
    } else if (csv) {
      std::cout << korva_ros2_tools::message_to_csv(shown, ref.data, truncate, no_arr, no_str)
                << std::endl;
    } else {
      std::cout << korva_ros2_tools::message_to_yaml(shown, ref.data, truncate, no_arr,
        args.flag("flow_style"), no_str) << "---" << std::endl;
    }
    if (once) {
      break;
    }
  }
  return 0;
}

int topic_pub(Tool & tool, const Args & args)
{
  const double rate = args.number("rate", 1.0);
  const double keep_alive = args.number("keep_alive", 0.1);
  // 0 means without end. --once is the same as one time, and with either of them the verb waits
  // for one subscription by default; "--times 5" gives a wait_matching of 1, plain publishing
  // gives 0.
  const long times = args.flag("once") ? 1 : args.integer("times", 0);
  const long wait_matching = args.integer("wait_matching_subscriptions", times != 0 ? 1 : 0);
  if (args.flag("once") && args.has("times")) {
    throw UsageError("argument -t/--times: not allowed with argument -1/--once");
  }
  // ros2cli publishes reliable, transient local, depth 1 unless told otherwise.
  rmw_qos_profile_t qos = rmw_qos_profile_default;
  qos.depth = 1;
  qos.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
  // A named profile replaces the defaults as a whole, the transient local durability included. The
  // single options are applied after it, so they win over the profile.
  if (args.has("qos_profile")) {
    qos = preset(args.get("qos_profile"));
  }
  configure_qos(qos, args);
  const std::string topic = absolute(args.get("topic_name"));
  const MessageMembers * members = korva_ros2_tools::members_of(
    korva_ros2_tools::load_message_type(args.get("message_type")));
  DynamicMessage msg(members);
  korva_ros2_tools::GivenFloats given;
  // The message is filled before the writer is created, so an exception over the type or the
  // values ends the verb before a publisher has appeared in the graph.
  korva_ros2_tools::yaml_to_message(members, args.get("values", "{}"), msg.data(), &given);
  auto participant = tool.node()->get_context()->participant();
  IncompatibleWriterWarning warning(tool.node()->get_logger(), topic);
  // The listener hears only of incompatible readers. Matches are polled through matched() below
  // instead.
  auto * writer = participant->create_writer("rt" + topic, members, qos, &warning,
      fdds::StatusMask::offered_incompatible_qos());
  auto unlist = list_with_node(*tool.node(), writer->guid(), true);
  // current_count falls again when a reader leaves, so the wait is for readers present now, not
  // for all that were ever matched.
  auto matched = [writer] {
      fdds::PublicationMatchedStatus status;
      writer->get_publication_matched_status(status);
      return static_cast<long>(status.current_count);
    };
  // No time limit, as with ros2cli: the user stops a wait that never ends.
  auto next_notice = std::chrono::steady_clock::now();
  // next_notice starts at the present, so the notice shows at once and then each second. If the
  // readers are already there, nothing is printed.
  while (!g_stop && matched() < wait_matching) {
    if (std::chrono::steady_clock::now() >= next_notice) {
      std::cout << "Waiting for at least " << wait_matching << " matching subscription(s)..."
                << std::endl;
      next_notice += 1s;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (wait_matching > 0 && !g_stop) {
    // Our side has matched; a reader drops samples until its side has matched too. A
    // best-effort one never says when that is: give it a moment.
    std::this_thread::sleep_for(100ms);
  }
  // A signal during the wait ends the verb without a message being sent. The listing and the
  // writer are taken down by hand, in the same order as at the end.
  if (g_stop) {
    unlist();
    participant->delete_writer(writer);
    return 0;
  }
  std::cout << "publisher: beginning loop" << std::endl;
  const long print_every = args.integer("print", 1);
  const auto period = std::chrono::duration<double>(1.0 / rate);
  auto next = std::chrono::steady_clock::now();
  // One second. It bounds the waits below when a matched reader does not acknowledge, so a stuck
  // subscriber delays the verb but does not hang it.
  const eprosima::fastrtps::Duration_t ack_wait(1, 0);
  for (long n = 1; !g_stop && (times == 0 || n <= times); ++n) {
    writer->write(msg.data());
    // With --print 3 the messages 3, 6, 9 are shown. 0 shows none, and is tested first so that the
    // remainder is not taken by zero.
    if (print_every != 0 && n % print_every == 0) {  // the N-th, 2N-th...: as ros2cli counts
      std::cout << "publishing #" << n << ": "
                << korva_ros2_tools::message_to_repr(members, msg.data(), &given) << "\n" << std::endl;
    }
    // After the last message there is no period to sit out; the verb goes straight to the final
    // acknowledgments.
    if (times != 0 && n == times) {
      break;
    }
    if (n == 1) {
      // A reliable reader whose side matched after the first message gets it again from the
      // history, which the second would replace (depth 1). Its acknowledgment also says its
      // side has matched. The period counts from here, as ros2cli's timer does.
      writer->wait_for_acknowledgments(ack_wait);
      next = std::chrono::steady_clock::now();
    }
    // Added to the planned time, not to the time now, so the cost of writing and printing does not
    // slow the rate. At 4 Hz the steps are 0.25 s; a message that goes out 0.1 s late is followed
    // by the next one 0.15 s after it.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    while (!g_stop && std::chrono::steady_clock::now() < next) {
      // Slept in pieces of at most 50 ms, so that a signal is noticed soon even at a rate of one
      // message a minute.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), 50ms));
    }
  }
  // Reliable readers acknowledge; best-effort ones get the keep-alive to take what is on the wire.
  writer->wait_for_acknowledgments(ack_wait);
  std::this_thread::sleep_for(std::chrono::duration<double>(keep_alive));
  // The writer is taken off the node's list while it still exists, and deleted before the listener
  // it points to goes out of scope.
  unlist();
  participant->delete_writer(writer);
  return 0;
}

int topic_hz(Tool & tool, const Args & args)
{
  const std::string topic = absolute(args.get("topic_name"));
  const size_t window = static_cast<size_t>(args.integer("window_size", 10000));
  std::unique_ptr<korva_ros2_tools::PythonFilter> filter;
  if (!args.get("filter_expr").empty()) {
    filter = std::make_unique<korva_ros2_tools::PythonFilter>(args.get("filter_expr"));
  }
  tool.wait_for_publisher(topic);
  const std::string type = type_of(tool, topic, true);  // waits until the topic shows up
  if (type.empty()) {
    return 0;
  }
  const MessageMembers * members = korva_ros2_tools::members_of(
    korva_ros2_tools::load_message_type(type));
  // Best effort and volatile asks the least of a publisher, so this reader matches reliable and
  // best-effort ones alike. Losses are not watched here, so take() wakes for samples and a stop
  // only.
  AnyReader reader(*tool.node(), topic, members, rmw_qos_profile_sensor_data);
  DynamicMessage msg(members);
  // As ros2 topic hz: intervals between arrivals, the last `window` of them, printed when a
  // second of arrivals has passed since the last print.
  std::deque<double> intervals;
  // A last of -1 means no message yet: the first one sets the time but gives no interval. A
  // last_printed of 0 means that no second has been started.
  double last = -1, last_printed = 0;
  while (!g_stop) {
    // Only the messages that pass the filter count.
    if (reader.take(msg, 100ms) && (!filter || filter->matches(members, msg.data()))) {
      // The arrival time as this loop sees it, taken after the sample was read, and not a stamp
      // from the message.
      const double now = std::chrono::duration<double>(
        std::chrono::system_clock::now().time_since_epoch()).count();
      if (last >= 0) {
        intervals.push_back(now - last);
        // At most one interval is added per turn, so dropping one from the front keeps the deque
        // within the window. It needs a window of at least 1, which the option's check asks for.
        if (intervals.size() > window) {
          intervals.pop_front();
        }
      }
      last = now;
    }
    if (intervals.empty()) {
      continue;
    }
    // The first interval only starts the second. With messages at 10.0, 10.5, 11.0 and 11.5 the
    // start is 10.5 and the first print comes at 11.5, from three intervals of 0.5: rate 2.000,
    // window 3.
    if (last_printed == 0) {
      last_printed = last;
      continue;
    }
    // Compares arrivals and not the clock. When messages stop, last stands still and nothing more
    // is printed until a new one arrives.
    if (last < last_printed + 1.0) {
      continue;
    }
    last_printed = last;
    // Worked out afresh from the whole window for each print, which happens about once a second.
    // The spread is divided by the number of intervals, not by one less, so a single interval
    // gives 0. The test on mean avoids dividing by zero when arrivals share one clock reading.
    double mean = 0;
    for (double x : intervals) {
      mean += x;
    }
    mean /= intervals.size();
    double var = 0;
    for (double x : intervals) {
      var += (x - mean) * (x - mean);
    }
    std::printf("average rate: %.3f\n\tmin: %.3fs max: %.3fs std dev: %.5fs window: %zu\n",
      mean > 0 ? 1.0 / mean : 0.0, *std::min_element(intervals.begin(), intervals.end()),
      *std::max_element(intervals.begin(), intervals.end()), std::sqrt(var / intervals.size()),
      intervals.size());
    std::fflush(stdout);
  }
  return 0;
}

// ---- service ----

std::map<std::string, std::vector<std::string>> visible_services(Tool & tool, const Args & args)
{
  auto services = tool.node()->get_service_names_and_types();
  for (auto it = services.begin(); it != services.end(); ) {
    // The same step as for topics: erase gives the next valid iterator. The flag is read here, so
    // each verb that uses this function follows it.
    it = !args.flag("include_hidden_services") && hidden(it->first) ? services.erase(it) :
      std::next(it);
  }
  return services;
}

int service_list(Tool & tool, const Args & args)
{
  tool.settle();
  auto services = visible_services(tool, args);
  if (args.flag("count_services")) {
    std::cout << services.size() << "\n";
    return 0;
  }
  print_names_and_types(services, args.flag("show_types"));
  return 0;
}

// As ros2cli: found once seen, missing only once the graph has settled; status 1 without a word.
int service_type(Tool & tool, const Args & args)
{
  const std::string name = args.get("service_name");
  // The condition uses the filtered list. A hidden service without the flag is thus not found, and
  // the verb waits for the graph to settle before it returns 1.
  tool.wait_until([&] {return visible_services(tool, args).count(name) > 0;});
  const auto services = visible_services(tool, args);
  auto it = services.find(name);
  if (it == services.end()) {
    return 1;
  }
  for (const auto & t : it->second) {
    std::cout << t << "\n";
  }
  return 0;
}

int service_call(Tool & tool, const Args & args)
{
  const bool repeat = args.has("rate");
  const double rate = args.number("rate", 0);
  if (repeat && !(rate > 0)) {
    throw Failure("rate must be greater than zero");
  }
  const std::string name = absolute(args.get("service_name"));
  const auto * ts = korva_ros2_tools::load_service_type(args.get("service_type"));
  const auto * srv = korva_ros2_tools::members_of(ts);
  rclcpp::detail::ServiceEndpoints client(
    tool.node()->get_context(), name, ts, rmw_qos_profile_services_default, false);
  DynamicMessage request(srv->request_members_);
  korva_ros2_tools::GivenFloats given;
  korva_ros2_tools::yaml_to_message(srv->request_members_, args.get("values", "{}"),
    request.data(), &given);
  auto next_notice = std::chrono::steady_clock::now() + 1s;
  // There is no time limit; the wait ends with the server or a signal. The 1 returned on a signal
  // becomes 2 in main() if it was Ctrl-C.
  while (!client.server_ready()) {
    if (g_stop) {
      return 1;
    }
    if (std::chrono::steady_clock::now() >= next_notice) {
      std::cout << "waiting for service to become available..." << std::endl;
      next_notice = std::chrono::steady_clock::time_point::max();  // once, as ros2cli
    }
    std::this_thread::sleep_for(10ms);
  }
  DynamicMessage response(srv->response_members_);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(repeat ? 1.0 / rate : 0.0));
  while (!g_stop) {
    std::cout << "requester: making request: "
              << korva_ros2_tools::message_to_repr(srv->request_members_, request.data(), &given) << "\n"
              << std::endl;
    // Taken before the request is sent, so the time the answer takes is part of the period.
    const auto last_call = std::chrono::steady_clock::now();
    const int64_t seq = client.send_request(request.data());
    bool answered = false;
    while (!g_stop && !answered) {
      int64_t got = 0;
      bool ours = false;
      // A response counts only if it is meant for this client and carries the number of this
      // request. Others may be written into response, but the loop goes on and the right one
      // replaces them before anything is printed.
      answered = client.take_response(response.data(), got, ours) && ours && got == seq;
      if (!answered) {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!answered) {
      break;
    }
    std::cout << "response:\n"
              << korva_ros2_tools::message_to_repr(srv->response_members_, response.data())
              << "\n" << std::endl;
    if (!repeat) {
      return 0;
    }
    // -r: the next call one period after this one was made.
    while (!g_stop && std::chrono::steady_clock::now() < last_call + period) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          last_call + period - std::chrono::steady_clock::now(), 50ms));
    }
  }
  return 1;
}

// ---- parameters ----

bool hidden_node(const std::string & name)
{
  // Without a slash rfind gives npos, and adding 1 wraps round to 0, so the whole name is tested.
  return hidden(name.substr(name.rfind('/') + 1));
}

std::vector<std::string> nodes_with_parameters(Tool & tool, bool include_hidden)
{
  auto services = tool.node()->get_service_names_and_types();
  auto nodes = tool.node()->get_node_names();
  std::vector<std::string> out;
  for (const auto & n : nodes) {
    // A node is taken to have parameters when its list_parameters service is in the graph: for
    // "/talker" that is "/talker/list_parameters". Nodes that share a name are kept once, since
    // the service name cannot tell them apart.
    if ((include_hidden || !hidden_node(n)) && services.count(n + "/list_parameters") &&
      std::find(out.begin(), out.end(), n) == out.end())
    {
      out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// As ros2cli: the node must be in the graph, and a hidden one is only with
// --include-hidden-nodes; found, it is not waited for any longer. It is missing only once every
// participant has announced its nodes.
void require_node(Tool & tool, const std::string & node, bool include_hidden)
{
  // A hidden node without the flag never satisfies this, however long it has been in the graph, so
  // it ends as "Node not found" after the graph has settled.
  auto present = [&tool, &node, include_hidden] {
      auto nodes = tool.node()->get_node_names();
      return (include_hidden || !hidden_node(node)) &&
             std::find(nodes.begin(), nodes.end(), node) != nodes.end();
    };
  if (!tool.wait_until(present)) {
    throw Failure("Node not found");
  }
}

// The node's parameter services once the node is known to be there. The client comes first,
// so the node learns of it while our graph fills in rather than after.
std::unique_ptr<rclcpp::AsyncParametersClient> parameter_client(Tool & tool, const std::string & node,
  const Args & args)
{
  auto client = std::make_unique<rclcpp::AsyncParametersClient>(tool.node(), node);
  require_node(tool, node, args.flag("include_hidden_nodes"));
  // These 5 s start only once the node has been seen. They are for the services, which may be
  // discovered later than the node's name.
  if (!client->wait_for_service(5s)) {
    throw Failure("Wait for service timed out waiting for parameter services for node " + node);
  }
  return client;
}

// Spinning the node here is what lets the response be handled; just waiting on the future in this
// thread would leave it unanswered. A timeout and an interrupted spin give the same failure. The
// result is returned as a copy.
template<typename T>
T wait_future(Tool & tool, std::shared_future<T> & f)
{
  if (rclcpp::spin_until_future_complete(tool.node(), f, 5s) != rclcpp::FutureReturnCode::SUCCESS) {
    throw Failure("Exception while calling service of node: no response");
  }
  return f.get();
}

std::string py_list(const rclcpp::ParameterValue & v)
{
  using korva_ros2_tools::python_float;
  using korva_ros2_tools::python_string;
  // The items are written out one by one, then joined between open and close. Integers and doubles
  // reach Python as array objects, so 1 and 2 print as "array('q', [1, 2])"; the other kinds are
  // plain lists, such as "['a', 'b']".
  std::vector<std::string> items;
  std::string open = "[", close = "]";
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BYTE_ARRAY:
      for (auto b : v.get<std::vector<uint8_t>>()) {
        items.push_back(korva_ros2_tools::python_bytes(b));
      }
      break;
    case rclcpp::PARAMETER_BOOL_ARRAY:
      for (bool b : v.get<std::vector<bool>>()) {
        items.push_back(b ? "True" : "False");
      }
      break;
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      for (auto i : v.get<std::vector<int64_t>>()) {
        items.push_back(std::to_string(i));
      }
      open = "array('q', [";
      close = "])";
      break;
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      for (auto d : v.get<std::vector<double>>()) {
        items.push_back(python_float(d));
      }
      open = "array('d', [";
      close = "])";
      break;
    case rclcpp::PARAMETER_STRING_ARRAY:
      for (const auto & s : v.get<std::vector<std::string>>()) {
        items.push_back(python_string(s));
      }
      break;
    default:
      // Not an array: python_value handles the scalar types itself, which leaves an unset value
      // for this line.
      return "";
  }
  // Python prints an empty array without its list. Cutting the last 3 characters, ", [", off the
  // opening text leaves "array('q'", and the bracket closes it. Empty lists skip this and print as
  // "[]".
  if (items.empty() && open != "[") {
    return open.substr(0, open.size() - 3) + ")";  // array('q')
  }
  std::string out = open;
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + items[i];
  }
  return out + close;
}

// What Python's print() shows for the value ros2 param get takes from the response.
std::string python_value(const rclcpp::ParameterValue & v)
{
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BOOL: return v.get<bool>() ? "True" : "False";
    case rclcpp::PARAMETER_INTEGER: return std::to_string(v.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE: return korva_ros2_tools::python_float(v.get<double>());
    // A lone string is printed bare, as print() does, while strings inside an array get their
    // quotes from python_string.
    case rclcpp::PARAMETER_STRING: return v.get<std::string>();
    default: return py_list(v);
  }
}

std::string value_label(uint8_t type)
{
  switch (type) {
    case rclcpp::PARAMETER_BOOL: return "Boolean value is:";
    case rclcpp::PARAMETER_INTEGER: return "Integer value is:";
    case rclcpp::PARAMETER_DOUBLE: return "Double value is:";
    case rclcpp::PARAMETER_STRING: return "String value is:";
    case rclcpp::PARAMETER_BYTE_ARRAY: return "Byte values are:";
    case rclcpp::PARAMETER_BOOL_ARRAY: return "Boolean values are:";
    case rclcpp::PARAMETER_INTEGER_ARRAY: return "Integer values are:";
    case rclcpp::PARAMETER_DOUBLE_ARRAY: return "Double values are:";
    case rclcpp::PARAMETER_STRING_ARRAY: return "String values are:";
  }
  // Reached for an unset value, for which param_get prints its own text before it would ask for a
  // label.
  return "";
}

std::string type_words(uint8_t type)
{
  switch (type) {
    case rclcpp::PARAMETER_BOOL: return "boolean";
    case rclcpp::PARAMETER_INTEGER: return "integer";
    case rclcpp::PARAMETER_DOUBLE: return "double";
    case rclcpp::PARAMETER_STRING: return "string";
    case rclcpp::PARAMETER_BYTE_ARRAY: return "byte array";
    case rclcpp::PARAMETER_BOOL_ARRAY: return "boolean array";
    case rclcpp::PARAMETER_INTEGER_ARRAY: return "integer array";
    case rclcpp::PARAMETER_DOUBLE_ARRAY: return "double array";
    case rclcpp::PARAMETER_STRING_ARRAY: return "string array";
    case rclcpp::PARAMETER_NOT_SET: return "not set";
  }
  // to_string takes the uint8_t as an int, so a type of 42 shows as the number and not as a
  // character.
  return "unknown parameter type '" + std::to_string(type) + "'";
}

// Python's re.match: the pattern found at the start of the name (POSIX extended syntax).
class NameFilter
{
public:
  explicit NameFilter(const std::string & pattern)
  {
    const int rc = regcomp(&re_, pattern.c_str(), REG_EXTENDED);
    // Throwing from the constructor means the destructor does not run, so regfree is not called on
    // a pattern that failed to compile. The message is fetched first, as regerror needs the failed
    // re_.
    if (rc != 0) {
      char why[256];
      regerror(rc, &re_, why, sizeof(why));
      throw Failure(std::string("re.error: ") + why);
    }
  }
  ~NameFilter() {regfree(&re_);}
  // regex_t owns memory that regfree releases. A copy would release it a second time, so copying
  // is ruled out.
  NameFilter(const NameFilter &) = delete;
  NameFilter & operator=(const NameFilter &) = delete;

  bool matches(const std::string & name) const
  {
    regmatch_t at;
    // regexec searches the whole name and reports the leftmost match, so a match at the start is
    // reported there if one exists. "use" accepts "use_sim_time"; "sim" is found at 4 and refused.
    // The end of the name need not match.
    return regexec(&re_, name.c_str(), 1, &at, 0) == 0 && at.rm_so == 0;
  }

private:
  regex_t re_;
};

int param_list(Tool & tool, const Args & args)
{
  // Compiled first, so a bad pattern fails before the graph is waited for.
  std::unique_ptr<NameFilter> filter;
  if (args.has("filter")) {
    filter = std::make_unique<NameFilter>(args.get("filter"));
  }
  std::vector<std::string> nodes;
  // A named node needs no settled graph, since parameter_client waits for that node alone. Without
  // a name the list is only as complete as the graph, so it has to settle first.
  if (args.has("node_name")) {
    nodes.push_back(absolute(args.get("node_name")));
  } else {
    tool.settle();
    nodes = nodes_with_parameters(tool, args.flag("include_hidden_nodes"));
  }
  for (const auto & n : nodes) {
    // An exception for one node, say one that has left since the list was made, ends the whole
    // verb; what was printed for the nodes before it stays.
    auto client = parameter_client(tool, n, args);
    // Depth 0 asks for names of any nesting, not only the top level.
    auto f = client->list_parameters(args.all("param_prefixes"), 0);
    auto names = wait_future(tool, f).names;
    std::sort(names.begin(), names.end());
    if (filter) {
      names.erase(std::remove_if(names.begin(), names.end(),
        [&filter](const std::string & name) {return !filter->matches(name);}), names.end());
    }
    // The heading is for telling several nodes apart, so it is left out when one was named, and
    // for nodes with nothing left after the filter.
    if (!args.has("node_name") && !names.empty()) {
      std::cout << n << ":\n";
    }
    std::map<std::string, uint8_t> types;
    if (args.flag("param_type")) {
      auto df = client->describe_parameters(names);
      for (const auto & d : wait_future(tool, df)) {
        // Keyed by the name in the reply, so the printing below does not rely on the order of the
        // descriptions. A name without one is added with type 0 when it is looked up, which reads
        // "not set".
        types[d.name] = d.type;
      }
    }
    for (const auto & name : names) {
      std::cout << "  " << name;
      if (args.flag("param_type")) {
        std::cout << " (type: " << type_words(types[name]) << ")";
      }
      std::cout << "\n";
    }
  }
  return 0;
}

int param_get(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  auto f = client->get_parameters({args.get("parameter_name")});
  const auto values = wait_future(tool, f);
  // Two kinds of absence: an empty reply is a failure with status 1, while a value that came back
  // as not set is an ordinary answer with status 0.
  if (values.empty()) {
    throw Failure("Parameter not set");
  }
  if (values[0].get_type() == rclcpp::PARAMETER_NOT_SET) {
    std::cout << (args.flag("hide_type") ? "None" : "Parameter not set.") << "\n";
    return 0;
  }
  const auto & v = values[0].get_parameter_value();
  if (args.flag("hide_type")) {
    std::cout << python_value(v) << "\n";
  } else {
    std::cout << value_label(v.get_type()) << " " << python_value(v) << "\n";
  }
  return 0;
}

int param_set(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  rclcpp::ParameterValue value;
  const std::string text = args.get("value");
  try {
    // The text is read as a parameter value first, and text that makes the parser throw is sent
    // unchanged as a string. So the type sent depends on how the text looks, not on the type the
    // node declared.
    value = rclcpp::detail::parse_parameter_value(text);
  } catch (const std::exception &) {
    value = rclcpp::ParameterValue(text);
  }
  auto f = client->set_parameters({rclcpp::Parameter(args.get("parameter_name"), value)});
  const auto results = wait_future(tool, f);
  // One parameter is sent, so one result is expected; the check comes before results[0] is read.
  if (results.empty()) {
    throw Failure("Setting parameter failed");
  }
  const auto & r = results[0];
  if (!r.successful) {  // reported, yet the verb did its part: status 0, as ros2cli
    std::cerr << "Setting parameter failed" << (r.reason.empty() ? "" : ": " + r.reason) << "\n";
    return 0;
  }
  std::cout << "Set parameter successful" << (r.reason.empty() ? "" : ": " + r.reason) << "\n";
  return 0;
}

int param_describe(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  auto f = client->describe_parameters(args.all("parameter_names"));
  using korva_ros2_tools::python_float;
  for (const auto & d : wait_future(tool, f)) {
    std::cout << "Parameter name: " << d.name << "\n";
    std::cout << "  Type: " << type_words(d.type) << "\n";
    if (!d.description.empty()) {
      std::cout << "  Description: " << d.description << "\n";
    }
    // Printed also when no constraint follows, so each parameter has the heading.
    std::cout << "  Constraints:\n";
    if (d.read_only) {
      std::cout << "    Read only: true\n";
    }
    // A floating point range is taken before an integer one, and only the first entry is shown. A
    // step of 0 means no step and is left out.
    if (!d.floating_point_range.empty()) {
      const auto & r = d.floating_point_range[0];
      std::cout << "    Min value: " << python_float(r.from_value) << "\n"
                << "    Max value: " << python_float(r.to_value) << "\n";
      if (r.step != 0.0) {
        std::cout << "    Step: " << python_float(r.step) << "\n";
      }
    } else if (!d.integer_range.empty()) {
      const auto & r = d.integer_range[0];
      std::cout << "    Min value: " << r.from_value << "\n    Max value: " << r.to_value << "\n";
      if (r.step != 0) {
        std::cout << "    Step: " << r.step << "\n";
      }
    }
    if (!d.additional_constraints.empty()) {
      std::cout << "    Additional constraints: " << d.additional_constraints << "\n";
    }
  }
  return 0;
}

// PyYAML's block form of one parameter value at the given indent (after "key:").
std::string yaml_value(const rclcpp::ParameterValue & v, size_t indent)
{
  using korva_ros2_tools::yaml_float;
  using korva_ros2_tools::yaml_string;
  // What is returned goes right after "key:". A scalar starts with a space; a list starts with a
  // newline and has its dashes in the key's own column. With indent 4, the integers 1 and 2 become
  // two lines, "    - 1" and "    - 2".
  const std::string pad(indent, ' ');
  std::vector<std::string> items;
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BOOL: return std::string(" ") + (v.get<bool>() ? "true" : "false");
    case rclcpp::PARAMETER_INTEGER: return " " + std::to_string(v.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE: return " " + yaml_float(v.get<double>());
    case rclcpp::PARAMETER_STRING: return " " + yaml_string(v.get<std::string>());
    case rclcpp::PARAMETER_BYTE_ARRAY: {
        static const char * b64 =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (auto b : v.get<std::vector<uint8_t>>()) {  // bytes objects: !!binary
          // One byte makes two base64 digits and two padding signs: the upper 6 bits, then the
          // lower 2 shifted to the top of a second group of 6. For 255 these are 63 and 48, giving
          // "/w=="; for 1 they are 0 and 16, giving "AQ==".
          items.push_back(std::string("!!binary |\n") + pad + "  " + b64[b >> 2] +
            b64[(b & 3) << 4] + "==");
        }
        break;
      }
    case rclcpp::PARAMETER_BOOL_ARRAY:
      for (bool b : v.get<std::vector<bool>>()) {
        items.push_back(b ? "true" : "false");
      }
      break;
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      for (auto i : v.get<std::vector<int64_t>>()) {
        items.push_back(std::to_string(i));
      }
      break;
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      for (auto d : v.get<std::vector<double>>()) {
        items.push_back(yaml_float(d));
      }
      break;
    case rclcpp::PARAMETER_STRING_ARRAY:
      for (const auto & s : v.get<std::vector<std::string>>()) {
        items.push_back(yaml_string(s));
      }
      break;
    default:
      // The remaining type is an unset value, which YAML writes as null.
      return " null";
  }
  // An empty list has no dash lines, and "key:" with nothing after it would read back as null, so
  // it is written out on the same line.
  if (items.empty()) {
    return " []";
  }
  std::string out;
  for (const auto & item : items) {
    out += "\n" + pad + "- " + item;
  }
  return out;
}

// Dotted names nest, as ros2 param dump writes them.
struct DumpTree
{
  // One level of the name: "qos.depth" is the child "depth" inside the child "qos". As a map it
  // keeps siblings sorted.
  std::map<std::string, DumpTree> children;
  std::string value;  // already formatted; empty for a mapping

  // Takes off the part before the first dot and hands the rest to that child, so "a.b.c" walks
  // through a and b and ends at c. Children are created on the way, and names with a common
  // beginning share them.
  void insert(const std::string & name, const std::string & formatted, size_t depth)
  {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      children[name].value = formatted;
      (void)depth;
      return;
    }
    children[name.substr(0, dot)].insert(name.substr(dot + 1), formatted, depth + 1);
  }
};

void print_tree(std::ostream & out, const DumpTree & tree, size_t indent,
  const std::map<std::string, rclcpp::ParameterValue> & values, const std::string & prefix)
{
  for (const auto & kv : tree.children) {
    // The dotted name is put together again on the way down, since values is keyed by full names:
    // within prefix "qos" the child "depth" is looked up as "qos.depth".
    const std::string full = prefix.empty() ? kv.first : prefix + "." + kv.first;
    out << std::string(indent, ' ') << korva_ros2_tools::yaml_string(kv.first) << ":";
    auto it = values.find(full);
    if (kv.second.children.empty() && it != values.end()) {
      // The same indent goes to yaml_value, so that the dashes of a list stand under this key.
      out << yaml_value(it->second, indent) << "\n";
    } else {
      out << "\n";
      print_tree(out, kv.second, indent + 2, values, full);
    }
  }
}

int param_dump(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  const std::string output_dir = args.get("output_dir", ".");
  struct stat st;
  // Tested before the parameters are asked for, so a wrong directory does not cost the requests.
  // "." is the default and means standard output, so this passes in the ordinary case.
  if (stat(output_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Failure("'" + output_dir + "' is not a valid directory.");
  }
  auto lf = client->list_parameters({}, 0);
  auto names = wait_future(tool, lf).names;
  std::sort(names.begin(), names.end());
  std::map<std::string, rclcpp::ParameterValue> values;
  DumpTree tree;
  if (!names.empty()) {
    auto gf = client->get_parameters(names);
    for (const auto & p : wait_future(tool, gf)) {
      values[p.get_name()] = p.get_parameter_value();
    }
  }
  for (const auto & name : names) {
    tree.insert(name, "", 0);
    // A name that was listed but has no value in the reply still gets its line, with this text as
    // its value, instead of disappearing from the dump.
    if (!values.count(name)) {
      values[name] = rclcpp::ParameterValue(std::string("# Parameter not set"));
    }
  }
  std::ostringstream yaml;
  // The node's full name is the top key and ros__parameters sits 2 below it, which is why the tree
  // starts at indent 4. With no parameters an empty mapping keeps the text valid YAML.
  yaml << korva_ros2_tools::yaml_string(n) << ":\n  ros__parameters:";
  if (names.empty()) {
    yaml << " {}\n";
  } else {
    yaml << "\n";
    print_tree(yaml, tree, 4, values, "");
  }
  // Both deprecated in Humble, still taken: --print did nothing, --output-dir writes a file.
  if (args.flag("print")) {
    std::cerr << "WARNING: '--print' is deprecated; this utility prints to stdout by default\n";
  }
  if (output_dir == ".") {
    std::cout << yaml.str() << "\n";
    return 0;
  }
  std::cerr << "WARNING: '--output-dir' is deprecated; use redirection to save to a file\n";
  // n starts with a slash because it came through absolute(). "/ns/talker" becomes "ns/talker" and
  // then "ns__talker.yaml", so the namespace does not turn into directories.
  std::string file = n.substr(1);
  for (size_t at; (at = file.find('/')) != std::string::npos; ) {
    file.replace(at, 1, "__");
  }
  const std::string path = output_dir + (output_dir.back() == '/' ? "" : "/") + file + ".yaml";
  std::cout << "Saving to:  " << path << "\n";
  std::ofstream(path) << yaml.str();
  return 0;
}

// ---- interface ----

bool is_primitive(const std::string & type)
{
  static const std::set<std::string> kPrimitives{"bool", "byte", "char", "float32", "float64",
    "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "string",
    "wstring"};
  // Removes the bound of a bounded string, so "string<=10" is looked up as "string". Without a
  // bound find gives npos and the whole text is used. Array brackets must already be cut off.
  return kPrimitives.count(type.substr(0, type.find("<="))) != 0;
}

std::string trim(const std::string & s)
{
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) {
    return "";
  }
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string share_dir()
{
  // Normalised as text, without touching the file system: a library directory "/x/lib" gives
  // "/x/share".
  return std::filesystem::path(korva_ros2_tools::default_library_dir() + "/../share")
         .lexically_normal().string();
}

// ros2interface show: the definition's lines; each nested type's definition follows its field,
// one tab deeper, without comments unless all are asked for.
void show_interface(const std::string & type, bool comments, bool nested_comments, int depth)
{
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = type.find('/', start);
    // At the last part slash is npos, and the huge length makes substr take all that is left.
    // "std_msgs/msg/String" gives three parts, "a//b" an empty one in the middle.
    parts.push_back(type.substr(start, slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  if (parts.size() != 3) {
    throw Failure("Invalid name '" + type + "'. Expected three parts separated by '/'");
  }
  for (const auto & p : parts) {
    // The parts become pieces of a path below, where an empty one or ".." would name something
    // other than a package, a kind and an interface.
    if (p.empty() || p == "..") {
      throw Failure("Invalid name '" + type + "'. Must not contain empty parts");
    }
  }
  const std::string package_dir = share_dir() + "/" + parts[0];
  if (access(package_dir.c_str(), F_OK) != 0) {
    throw Failure("Unknown package '" + parts[0] + "'");
  }
  // The middle part serves as directory and as file extension: "std_msgs/msg/String" is read from
  // "std_msgs/msg/String.msg" below the share directory.
  const std::string path = package_dir + "/" + parts[1] + "/" + parts[2] + "." + parts[1];
  FILE * f = std::fopen(path.c_str(), "r");
  if (!f) {
    throw Failure("Could not find the interface '" + package_dir + "/" + parts[1] + "/" +
            parts[2] + ".idl'");
  }
  // The file is read whole and closed before anything is printed, so a chain of nested types does
  // not hold one open file for each level.
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof(buf), f)) > 0) {
    text.append(buf, got);
  }
  std::fclose(f);
  const std::string indent(static_cast<size_t>(depth), '\t');
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Removes trailing blanks and the carriage return of Windows line ends. For a line of nothing
    // but blanks the search gives npos, plus 1 is 0, and the line becomes empty.
    line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
    const size_t hash = line.find('#');
    const std::string code = trim(hash == std::string::npos ? line : line.substr(0, hash));
    // Lines that were blank or held only a comment vanish, and a comment after a field is cut off.
    // line is replaced only here; code is needed in both cases, for finding the nested type below.
    if (!comments) {
      if (code.empty() && line != "---") {
        continue;
      }
      line = code;
    }
    std::cout << (line.empty() ? "" : indent + line) << "\n";
    // Nothing to expand: a blank or comment line, the separator of a service or action, or a
    // constant, which has a "=".
    if (code.empty() || code == "---" || code.find('=') != std::string::npos) {
      continue;
    }
    // The first word without its brackets: "geometry_msgs/Point[3] corners" gives
    // "geometry_msgs/Point".
    std::string field_type = code.substr(0, code.find_first_of(" \t"));
    field_type = field_type.substr(0, field_type.find('['));
    if (is_primitive(field_type)) {
      continue;
    }
    // Short forms are completed before the recursion: Header alone stands for the std_msgs one,
    // and another name without a package belongs to the package being shown.
    if (field_type == "Header") {
      field_type = "std_msgs/Header";
    } else if (field_type.find('/') == std::string::npos) {
      field_type = parts[0] + "/" + field_type;
    }
    const size_t slash = field_type.find('/');
    // A field's type is a message even inside a service, so "/msg" is put in:
    // "geometry_msgs/Point" is shown as "geometry_msgs/msg/Point". The nested setting is passed
    // for both arguments, so it holds for all deeper levels.
    show_interface(field_type.substr(0, slash) + "/msg" + field_type.substr(slash),
      nested_comments, nested_comments, depth + 1);
  }
}

int interface_show(const Args & args)
{
  const bool all = args.flag("all_comments");
  if (all && args.flag("no_comments")) {
    throw UsageError("argument --no-comments: not allowed with argument --all-comments");
  }
  std::string type = args.get("type");
  if (type == "-") {  // ros2 topic type /chatter | ros2 interface show -
    // On a terminal the read would just wait for typing, so it is refused. From a pipe only the
    // first line is used, which is enough for a topic with one type.
    if (isatty(STDIN_FILENO)) {
      throw UsageError("expected stdin pipe");
    }
    std::getline(std::cin, type);
    type = trim(type);
  }
  if (type.empty()) {
    throw UsageError("the passed value is empty");
  }
  // By default the interface's own comments show and those of nested types do not. --all-comments
  // shows both, --no-comments neither.
  show_interface(type, !args.flag("no_comments"), all, 0);
  return 0;
}

// ---- the command line ----

// ros2cli's node arguments: a direct node's (--spin-time bounds the discovery wait from below
// here; there is no simulated time to use), and a strategy node's, which adds the daemon's
// (there is no daemon: --no-daemon changes nothing).
Parser & add_direct_node_arguments(Parser & p)
{
  // Returns the parser it was given, so callers can go on adding options to the same verb.
  return p.option({"--spin-time"}, "Spin time in seconds to wait for discovery (only applies "
           "when not using an already running daemon)", "", check::number())
         .flag({"-s", "--use-sim-time"}, "Enable ROS simulation time");
}
Parser & add_strategy_node_arguments(Parser & p)
{
  return add_direct_node_arguments(p)
         .flag({"--no-daemon"}, "Do not spawn nor use an already running daemon");
}

// What is declared here is what the verbs look up in Args: "--include-hidden" is read as
// "include_hidden", and a few options name their key themselves, as both topic --filter options do
// with "filter_expr". Renaming an option means changing the verb that reads it. A new verb also
// needs its line in run_verb, or it ends up in the last case of its command.
std::unique_ptr<Parser> make_parser()
{
  auto root = std::make_unique<Parser>("ros2", "ros2 is an extensible command-line tool for ROS 2.");

  Parser & interface = root->command("interface", "Show information about ROS interfaces");
  interface.command("show", "Output the interface definition")
  .flag({"--all-comments"}, "Show all comments, including for nested interface definitions")
  .flag({"--no-comments"}, "Show no comments or whitespace")
  .positional("type", "Show an interface definition (e.g. 'example_interfaces/msg/String'). "
    "Passing '-' reads the argument from stdin (e.g. 'ros2 topic type /chatter | ros2 interface "
    "show -').");

  Parser & node = root->command("node", "Various node related sub-commands");
  add_strategy_node_arguments(node.command("info", "Output information about a node"))
  .positional("node_name", "Node name to request information")
  .flag({"--include-hidden"}, "Display hidden topics, services, and actions as well");
  add_strategy_node_arguments(node.command("list", "Output a list of available nodes"))
  .flag({"-a", "--all"}, "Display all nodes even hidden ones")
  .flag({"-c", "--count-nodes"}, "Only display the number of nodes discovered");

  Parser & param = root->command("param", "Various param related sub-commands");
  add_strategy_node_arguments(
    param.command("describe", "Show descriptive information about declared parameters"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .positional("parameter_names", "Names of the parameters", "+");
  add_strategy_node_arguments(
    param.command("dump", "Show all of the parameters of a node in a YAML file format"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .option({"--output-dir"}, "DEPRECATED: The absolute path where to save the generated file")
  .flag({"--print"}, "DEPRECATED: Does nothing.");
  add_strategy_node_arguments(param.command("get", "Get parameter"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .positional("parameter_name", "Name of the parameter")
  .flag({"--hide-type"}, "Hide the type information");
  // The node name is optional here, unlike for the other param verbs: param_list takes its absence
  // to mean all nodes that have parameters.
  add_strategy_node_arguments(param.command("list", "Output a list of available parameters"))
  .positional("node_name", "Name of the ROS node", "?")
  .option({"--filter"}, "Only parameters matching the regex expression will be showed. Supports "
    "`re` regex syntax.")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .option_list({"--param-prefixes"}, "Only list parameters with the provided prefixes")
  .flag({"--param-type"}, "Print parameter types with parameter names");
  add_strategy_node_arguments(param.command("set", "Set parameter"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .positional("parameter_name", "Name of the parameter")
  .positional("value", "Value of the parameter");

  Parser & service = root->command("service", "Various service related sub-commands");
  service.flag({"--include-hidden-services"}, "Consider hidden services as well");
  service.command("call", "Call a service")
  .positional("service_name", "Name of the ROS service to call to (e.g. '/add_two_ints')")
  .positional("service_type", "Type of the ROS service (e.g. 'std_srvs/srv/Empty')")
  .positional("values", "Values to fill the service request with in YAML format "
    "(e.g. '{a: 1, b: 2}'), otherwise the service request will be published with default "
    "values", "?")
  .option({"-r", "--rate"}, "Repeat the call at a specific rate in Hz", "N", check::number());
  add_strategy_node_arguments(service.command("list", "Output a list of available services"))
  .flag({"-t", "--show-types"}, "Additionally show the service type")
  .flag({"-c", "--count-services"}, "Only display the number of services discovered")
  // Repeated from the command, as ros2cli does, so that it may follow the verb.
  .flag({"--include-hidden-services"}, "Consider hidden services as well");
  service.command("type", "Output a service's type")
  .positional("service_name", "Name of the ROS service to get type (e.g. "
    "'/talker/list_parameters')");

  Parser & topic = root->command("topic", "Various topic related sub-commands");
  topic.flag({"--include-hidden-topics"}, "Consider hidden topics as well");
  // The QoS options are written out because the help texts differ from those add_qos_options
  // makes. Their names and choices must be the same as there, since configure_qos reads them for
  // both verbs.
  Parser & echo = topic.command("echo", "Output messages from a topic");
  add_strategy_node_arguments(echo);
  echo.positional("topic_name", "Name of the ROS topic to listen to (e.g. '/chatter')")
  .positional("message_type", "Type of the ROS message (e.g. 'std_msgs/msg/String')", "?");
  echo.option({"--qos-profile"}, "Quality of service preset profile to subscribe with "
    "(default: sensor_data)", "", nullptr, kProfiles);
  echo.option({"--qos-depth"}, "Queue size setting to subscribe with (overrides depth value "
    "of --qos-profile option)", "N", check::integer());
  echo.option({"--qos-history"}, "History of samples setting to subscribe with (overrides "
    "history value of --qos-profile option, default: keep_last)", "", nullptr, kHistories);
  echo.option({"--qos-reliability"}, "Quality of service reliability setting to subscribe with "
    "(overrides reliability value of --qos-profile option, default: Automatically match "
    "existing publishers )", "", nullptr, kReliabilities);
  echo.option({"--qos-durability"}, "Quality of service durability setting to subscribe with "
    "(overrides durability value of --qos-profile option, default: Automatically match "
    "existing publishers )", "", nullptr, kDurabilities);
  echo.flag({"--csv"}, "Output all recursive fields separated by commas (e.g. for plotting)")
  .option({"--field"}, "Echo a selected field of a message. Use '.' to select sub-fields. "
    "For example, to echo the position field of a nav_msgs/msg/Odometry message: "
    "'ros2 topic echo /odom --field pose.pose.position'")
  .flag({"--full-length", "-f"}, "Output all elements for arrays, bytes, and string with a "
    "length > '--truncate-length', by default they are truncated after '--truncate-length' "
    "elements with '...''")
  .option({"--truncate-length", "-l"}, "The length to truncate arrays, bytes, and string to "
    "(default: 128)", "", check::unsigned_int())
  .flag({"--no-arr"}, "Don't print array fields of messages")
  .flag({"--no-str"}, "Don't print string fields of messages")
  .flag({"--flow-style"}, "Print collections in the block style (not available with csv format)")
  .flag({"--lost-messages"}, "DEPRECATED: Does nothing")
  .flag({"--no-lost-messages"}, "Don't report when a message is lost")
  .flag({"--raw"}, "Echo the raw binary representation")
  .option({"--filter"}, "Python expression to filter messages that are printed. Expression can "
    "use Python builtins as well as m (the message).", "", nullptr, {}, "filter_expr")
  .flag({"--once"}, "Print the first message received and then exit.");

  Parser & hz = topic.command("hz", "Print the average publishing rate to screen");
  hz.positional("topic_name", "Name of the ROS topic to listen to (e.g. '/chatter')")
  .option({"--window", "-w"}, "window size, in # of messages, for calculating rate "
    "(default: 10000)", "WINDOW", check::positive_int(), {}, "window_size")
  .option({"--filter"}, "only measure messages matching the specified Python expression", "EXPR",
    nullptr, {}, "filter_expr")
  // Arrival times are wall-clock times here (there is no simulated clock): it changes nothing.
  .flag({"--wall-time"}, "calculates rate using wall time which can be helpful when clock is not "
    "published during simulation", "use_wtime");
  add_direct_node_arguments(hz);

  add_strategy_node_arguments(topic.command("info", "Print information about a topic"))
  .positional("topic_name", "Name of the ROS topic to get info (e.g. '/chatter')")
  .flag({"--verbose", "-v"}, "Prints detailed information like the node name, node namespace, "
    "topic type, GUID and QoS Profile of the publishers and subscribers to this topic");

  add_strategy_node_arguments(topic.command("list", "Output a list of available topics"))
  .flag({"-t", "--show-types"}, "Additionally show the topic type")
  .flag({"-c", "--count-topics"}, "Only display the number of topics discovered")
  .flag({"--include-hidden-topics"}, "Consider hidden topics as well")
  .flag({"-v", "--verbose"}, "List full details about each topic");

  // topic_pub relies on the checks given here: it divides by the rate without testing it, and it
  // takes 0 times to mean without end.
  Parser & pub = topic.command("pub", "Publish a message to a topic");
  pub.positional("topic_name", "Name of the ROS topic to publish to (e.g. '/chatter')")
  .positional("message_type", "Type of the ROS message (e.g. 'std_msgs/String')")
  .positional("values", "Values to fill the message with in YAML format (e.g. 'data: Hello "
    "World'), otherwise the message will be published with default values", "?")
  .option({"-r", "--rate"}, "Publishing rate in Hz (default: 1)", "N", check::positive_float())
  .option({"-p", "--print"}, "Only print every N-th published message (default: 1)", "N",
    check::integer())
  .flag({"-1", "--once"}, "Publish one message and exit")
  .option({"-t", "--times"}, "Publish this number of times and then exit", "",
    check::nonnegative_int())
  .option({"-w", "--wait-matching-subscriptions"}, "Wait until finding the specified number of "
    "matching subscriptions. Defaults to 1 when using \"-1\"/\"--once\"/\"--times\", otherwise "
    "defaults to 0.", "", check::nonnegative_int())
  .option({"--keep-alive"}, "Keep publishing node alive for N seconds after the last msg "
    "(default: 0.1)", "N", check::positive_float())
  .option({"-n", "--node-name"}, "Name of the created publishing node");
  // The defaults named here are those topic_pub sets by hand before it applies the options; a
  // change to one needs the other.
  add_qos_options(pub, "publish", "Quality of service preset profile to publish)", "reliable",
    "transient_local", "keep_last");
  add_direct_node_arguments(pub);

  add_strategy_node_arguments(topic.command("type", "Print a topic's type"))
  .positional("topic_name", "Name of the ROS topic to get type (e.g. '/chatter')")
  .flag({"--include-hidden-topics"}, "Consider hidden topics as well");
  return root;
}

int run_verb(const Args & args)
{
  // Both parts exist, since main() shows help and returns when the path is shorter than two.
  const std::string command = args.path[0], verb = args.path[1];
  // Handled before the Tool is made: showing an interface reads files only, so no node is started
  // and no graph is joined.
  if (command == "interface") {
    return interface_show(args);
  }
  // The name may be passed on for pub alone. For node info and the param verbs the same key holds
  // the node asked about, and using it would give our own node that name.
  Tool tool(command == "topic" && verb == "pub" ? args.get("node_name") : "");
  // rclcpp::init installs its own handler; ours decides when the verbs stop.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Set before a verb runs, because wait_until() reads the limit when a wait begins.
  if (args.has("spin_time")) {
    tool.set_spin_time(args.number("spin_time", 0));
  }
  if (command == "node") {
    return verb == "list" ? node_list(tool, args) : node_info(tool, args);
  }
  if (command == "topic") {
    if (verb == "echo") {return topic_echo(tool, args);}
    if (verb == "hz") {return topic_hz(tool, args);}
    if (verb == "info") {return topic_info(tool, args);}
    if (verb == "list") {return topic_list(tool, args);}
    if (verb == "pub") {return topic_pub(tool, args);}
    // The last return of each group takes the verbs not tested above it: type here, call for
    // service, set for param.
    return topic_type(tool, args);
  }
  if (command == "service") {
    if (verb == "type") {return service_type(tool, args);}
    return verb == "list" ? service_list(tool, args) : service_call(tool, args);
  }
  if (verb == "describe") {return param_describe(tool, args);}
  if (verb == "dump") {return param_dump(tool, args);}
  if (verb == "get") {return param_get(tool, args);}
  if (verb == "list") {return param_list(tool, args);}
  return param_set(tool, args);
}

}  // namespace

int main(int argc, char ** argv)
{
  // Installed before parsing, so a Ctrl-C before the Tool exists is remembered too. run_verb
  // installs them again after rclcpp::init has put in its own.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  const auto parser = make_parser();
  // Declared outside the try, like the parser, because the handler for a UsageError needs the path
  // to find the verb whose usage it prints.
  Args args;
  try {
    args = parser->parse(std::vector<std::string>(argv + 1, argv + argc));
    // The path may hold no name or a command alone; at() picks the parser of that level, so "ros2
    // topic" shows the topic verbs. Status 0.
    if (args.path.size() < 2) {  // no command or no verb: that level's help, as ros2cli
      std::cout << parser->at(args.path).help();
      return 0;
    }
    const int status = run_verb(args);
    // Stopped by Ctrl-C: ros2cli's status for a KeyboardInterrupt is signal.SIGINT.
    return g_signal == SIGINT ? 2 : status;
  } catch (const CliExit & e) {
    std::cout << e.out;
    std::cerr << e.err;
    return e.status;
  } catch (const UsageError & e) {
    try {
      // error() reports by throwing a CliExit with the text and status, caught right here.
      // UsageError derives from std::runtime_error, so its handler has to stand before the general
      // one, which would print the bare text without the usage.
      parser->at(args.path).error(e.what());
    } catch (const CliExit & exit) {
      std::cerr << exit.err;
      return exit.status;
    }
  } catch (const std::exception & e) {
    // Being interrupted can itself make a call fail, so after Ctrl-C the exception's text is not
    // printed. Without it, a Failure or any other standard exception ends as one line on stderr
    // and status 1.
    if (g_signal == SIGINT) {
      return 2;
    }
    std::cerr << e.what() << "\n";
    return 1;
  }
  // Reached only if error() came back without throwing.
  return 1;
}
