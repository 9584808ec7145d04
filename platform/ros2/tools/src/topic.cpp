// ros2 topic: topics, their messages and their publishers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <korva_ros2_tools/python_filter.hpp>
#include <korva_ros2_tools/yaml_message.hpp>
#include <rclcpp/detail/message_type.hpp>
#include <rclcpp/detail/participant.hpp>
#include <rclcpp/detail/qos.hpp>
#include <rosidl_typesupport_introspection_cpp/field_types.hpp>

#include "format.hpp"
#include "tool.hpp"

using korva_ros2_tools::DynamicMessage;
using korva_ros2_tools::MessageMembers;
namespace fdds = eprosima::fastdds::dds;

namespace korva_ros2_cli
{
namespace
{

// Lists a raw DDS endpoint with our node, as ros2cli's publisher or subscription is listed
// with its node; the returned function takes it off again.
std::function<void()> list_with_node(rclcpp::Node & node, const eprosima::fastrtps::rtps::GUID_t & guid,
  bool writer)
{
  // A gid here is the 16-byte DDS GUID laid flat: 12 bytes of participant prefix, then 4 bytes of
  // entity id. The order matters, as the gid has to equal the one the graph holds for the same
  // endpoint.
  rclcpp::detail::Gid gid;
  std::memcpy(gid.data(), guid.guidPrefix.value, 12);
  std::memcpy(gid.data() + 12, guid.entityId.value, 4);
  rclcpp::Node::EntityGids gids;
  (writer ? gids.writers : gids.readers).push_back(gid);
  // The caller keeps the returned function and calls it before deleting the endpoint, so that the
  // node does not go on listing one that is gone.
  return node.register_entity(std::move(gids));
}

// rclpy's default incompatible-QoS handlers, which ros2cli's endpoints have: one warning on
// the node's logger for each endpoint met whose QoS cannot match.
std::string rclpy_policy_name(eprosima::fastdds::dds::QosPolicyId_t id)
{
  // Goes from the DDS policy id to the rmw kind first and names that; kinds without a case here
  // come out as INVALID.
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

// The writer holds a plain pointer to this listener, so the object has to outlive the writer.
// topic_pub declares it before creating the writer and deletes the writer before returning.
class IncompatibleWriterWarning : public fdds::DataWriterListener
{
public:
  IncompatibleWriterWarning(rclcpp::Logger logger, std::string topic)
  : logger_(std::move(logger)), topic_(std::move(topic)) {}

  // Runs on a middleware thread. It reads members that are set once in the constructor, so it
  // takes no lock.
  void on_offered_incompatible_qos(
    fdds::DataWriter *, const fdds::OfferedIncompatibleQosStatus & status) override
  {
    RCLCPP_WARN(
      logger_, "New subscription discovered on topic '%s', requesting incompatible QoS. "
      "No messages will be sent to it. Last incompatible policy: %s", topic_.c_str(),
      rclpy_policy_name(status.last_policy_id).c_str());
  }

private:
  rclcpp::Logger logger_;
  const std::string topic_;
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
    // A callback is delivered to this listener when its status is in the mask; a new on_...
    // override needs its bit added here.
    fdds::StatusMask mask =
      fdds::StatusMask::data_available() << fdds::StatusMask::requested_incompatible_qos();
    if (watch_lost) {
      // Without this bit lost_total_ stays 0, so lost() keeps returning false and losses do not
      // wake take().
      mask << fdds::StatusMask::sample_lost();
    }
    // ROS topics carry the prefix "rt" on DDS, so /chatter becomes rt/chatter. Callbacks may
    // arrive before this constructor returns; the mutex, the condition variable and the counters
    // are members and are already initialised by then.
    reader_ = participant_->create_reader("rt" + topic, members, qos, this, mask);
    unlist_ = list_with_node(node, reader_->guid(), false);
  }
  ~AnyReader() override
  {
    // Off the node's list first, while the reader still exists.
    unlist_();
    // Deleted in the destructor body, before the members are destroyed, because the callbacks use
    // the mutex and the condition variable.
    participant_->delete_reader(reader_);
  }

  void on_data_available(fdds::DataReader *) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Used as a "there may be data" mark rather than an exact count: take() tests it for being
    // above zero and sets it back to 0.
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
    // The status carries the running total, so it is stored and not added up; lost() works out the
    // difference.
    lost_total_ = status.total_count;
    cv_.notify_all();
  }

  // Messages lost since the last call, and all lost so far (rclpy's message-lost event).
  bool lost(int & change, int & total)
  {
    // With 5 lost in total and 3 already reported, change is 2 and total is 5. A second call
    // straight after gives change 0 and returns false.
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
      // Wakes for a sample, a stop or an unreported loss. A loss keeps the condition true until
      // lost() is called, so a caller that set watch_lost has to call lost() between takes, or the
      // wait stops blocking.
      cv_.wait_for(lock, timeout,
        [this] {return pending_ > 0 || g_stop || lost_total_ != lost_reported_;});
      // Cleared before reading. A sample that arrives while the loop below runs marks it again;
      // clearing afterwards could wipe that mark and leave the sample waiting for the full
      // timeout.
      pending_ = 0;
    }
    // Tried after a timeout as well, and without the lock, so that the reader's callbacks are not
    // held up by the copy.
    while (reader_->take_next_sample(msg.data(), &info) == ReturnCode_t::RETCODE_OK) {
      // Samples without valid data report a change of instance state, such as a writer going away.
      // They are skipped and the next one is tried.
      if (info.valid_data) {
        std::lock_guard<std::mutex> lock(mutex_);
        // One wake-up may stand for several queued samples. Marking again makes the next call look
        // at once, and it returns false straight away if the queue turns out to be empty.
        ++pending_;  // there may be more
        return true;
      }
    }
    // Also the result when a loss or a stop ended the wait early, so false does not mean that the
    // timeout has passed.
    return false;
  }

private:
  std::shared_ptr<rclcpp::detail::Participant> participant_;
  const MessageMembers * members_;
  rclcpp::Logger logger_;
  const std::string topic_;
  fdds::DataReader * reader_ = nullptr;
  std::function<void()> unlist_;
  // Guards pending_ and the two loss counters, which the middleware's threads and the caller's
  // thread share.
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
  int lost_total_ = 0, lost_reported_ = 0;
};

// ---- QoS from the command line ----

const std::vector<std::string> kProfiles{"unknown", "system_default", "sensor_data",
  "services_default", "parameters", "parameter_events", "action_status_default"};
// The position of a word is the value of the matching rmw enumerator, here 0 to 3, and
// configure_qos casts it directly. The same holds for the reliability and durability lists:
// reordering them changes what the options select.
const std::vector<std::string> kHistories{"system_default", "keep_last", "keep_all", "unknown"};
const std::vector<std::string> kReliabilities{"system_default", "reliable", "best_effort",
  "unknown"};
const std::vector<std::string> kDurabilities{"system_default", "transient_local", "volatile",
  "unknown"};

// Maps a word from kProfiles to its rmw profile. "unknown", and a word without a branch here,
// gives rmw_qos_profile_unknown, so a profile added to the list needs a branch too.
rmw_qos_profile_t preset(const std::string & name)
{
  if (name == "system_default") {return rmw_qos_profile_system_default;}
  if (name == "sensor_data") {return rmw_qos_profile_sensor_data;}
  if (name == "services_default") {return rmw_qos_profile_services_default;}
  if (name == "parameters") {return rmw_qos_profile_parameters;}
  if (name == "parameter_events") {return rmw_qos_profile_parameter_events;}
  if (name == "action_status_default") {
    // Built from the default profile: with transient local and depth 1, a subscriber that joins
    // late still gets the latest message.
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
  const std::string history = args.get("qos_history");
  if (!history.empty()) {
    // "keep_all" is at index 2 and so becomes the enumerator with value 2. The parser gets the
    // same list as the option's choices, which keeps the search from ending past the last word.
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
  // -1 stands for an option that was not given. Zero and negative depths are treated the same way
  // and leave the profile's depth in place.
  const long depth = args.integer("qos_depth", -1);
  if (depth > 0) {
    p.depth = static_cast<size_t>(depth);
  } else if (p.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL && p.depth == 0) {
    // Checked after the durability override, so system_default (depth 0) together with
    // --qos-durability transient_local ends up with depth 1.
    p.depth = 1;
  }
}

// True as soon as one of the five QoS options is present. echo_qos then leaves out its matching
// against the publishers, even if just the depth was given.
bool qos_given(const Args & args)
{
  for (const char * k : {"qos_profile", "qos_reliability", "qos_durability", "qos_depth",
      "qos_history"})
  {
    if (args.has(k)) {
      return true;
    }
  }
  return false;
}

// The default arguments are help text and set nothing. The values really used are chosen in
// topic_pub, so both places have to change together.
void add_qos_options(Parser & p, const std::string & verb_word, const std::string & profile_help,
  const std::string & reliability_default, const std::string & durability_default,
  const std::string & history_default)
{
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

// Takes the choice as a bool and not from the arguments, since its callers read the flag
// themselves. As with services, the loop advances through erase() or std::next().
std::map<std::string, std::vector<std::string>> visible_topics(Tool & tool, bool include_hidden)
{
  auto topics = tool.node()->get_topic_names_and_types();
  for (auto it = topics.begin(); it != topics.end(); ) {
    it = !include_hidden && hidden(it->first) ? topics.erase(it) : std::next(it);
  }
  return topics;
}

int topic_list(Tool & tool, const Args & args)
{
  // A list has no single name to wait for, so the verb waits until the graph has settled.
  tool.settle();
  const auto topics = visible_topics(tool, args.flag("include_hidden_topics"));
  // --count-topics is tested first and wins over --verbose. Verbose output shows the types whether
  // or not --show-types is given.
  if (args.flag("count_topics")) {
    std::cout << topics.size() << "\n";
    return 0;
  }
  if (!args.flag("verbose")) {
    print_names_and_types(topics, args.flag("show_types"));
    return 0;
  }
  // With no topics the two headings are left out as well.
  if (topics.empty()) {
    return 0;
  }
  for (const bool publishers : {true, false}) {
    std::cout << (publishers ? "Published" : "Subscribed") << " topics:\n";
    for (const auto & kv : topics) {
      // A topic with 2 publishers and no subscriber appears under "Published topics" as " *
      // /chatter [std_msgs/msg/String] 2 publishers" and is left out of the second pass.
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
  // The result is not needed, because the lookup below decides. The wait ends early once the topic
  // is seen, hidden or not.
  tool.wait_for_topic(args.get("topic_name"));
  // The filter is applied after the wait, so a hidden topic that was found still gives status 1
  // without --include-hidden-topics.
  const auto topics = visible_topics(tool, args.flag("include_hidden_topics"));
  auto it = topics.find(args.get("topic_name"));
  if (it == topics.end()) {
    return 1;
  }
  for (const auto & t : it->second) {
    std::cout << t << "\n";
  }
  return 0;
}

// The tables follow the order of the rmw enumerators. Values beyond the last entry are clamped to
// it and read UNKNOWN, which also keeps the index inside the array.
std::string policy_name(const rmw_qos_profile_t & q, char which)
{
  static const char * history[] = {"SYSTEM_DEFAULT", "KEEP_LAST", "KEEP_ALL", "UNKNOWN"};
  static const char * reliability[] = {"SYSTEM_DEFAULT", "RELIABLE", "BEST_EFFORT", "UNKNOWN"};
  static const char * durability[] = {"SYSTEM_DEFAULT", "TRANSIENT_LOCAL", "VOLATILE", "UNKNOWN"};
  static const char * liveliness[] = {"SYSTEM_DEFAULT", "AUTOMATIC", "MANUAL_BY_NODE",
    "MANUAL_BY_TOPIC", "UNKNOWN"};
  switch (which) {
    case 'h': return history[std::min<int>(q.history, 3)];
    case 'r': return reliability[std::min<int>(q.reliability, 3)];
    case 'd': return durability[std::min<int>(q.durability, 3)];
    // Callers pass 'l' for liveliness, which is handled as the default case.
    default: return liveliness[std::min<int>(q.liveliness, 4)];
  }
}

// rclpy's Duration str().
std::string duration_text(const rmw_time_t & t)
{
  // Put together, the two parts are 9223372036854775807 ns, the largest signed 64-bit count, which
  // is shown as a word instead of a number.
  if (t.sec == 9223372036ULL && t.nsec == 854775807ULL) {
    return "Infinite";
  }
  // 1 s and 5 ns print as "1000000005 nanoseconds".
  return std::to_string(t.sec * 1000000000ULL + t.nsec) + " nanoseconds";
}

// rclpy's TopicEndpointInfo str().
std::string endpoint_text(const Graph::Endpoint & e, const std::string & type)
{
  std::string gid;
  for (size_t i = 0; i < e.gid.size(); ++i) {
    // Room for two hex digits and the terminating zero. The bytes are joined with dots, as in
    // 01.0f.a2, and have no leading dot.
    char b[4];
    std::snprintf(b, sizeof(b), "%02x", e.gid[i]);
    gid += (i ? "." : "") + std::string(b);
  }
  // The depth has a meaning for KEEP_LAST alone, so it is added there, as in "KEEP_LAST (10)".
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
  // Verbose output puts a blank line after each block, so the same ending is used for the type,
  // the counts and the endpoints.
  const char * end = verbose ? "\n\n" : "\n";
  // One type prints bare. Several print as ['a/msg/A', 'b/msg/B'], and an empty list would print
  // as [].
  std::string type = it->second.size() == 1 ? it->second.front() : "[";
  if (it->second.size() != 1) {  // Python prints the list
    for (size_t i = 0; i < it->second.size(); ++i) {
      type += (i ? ", '" : "'") + it->second[i] + "'";
    }
    type += "]";
  }
  std::cout << "Type: " << type << end;
  // One snapshot serves both passes, so the two counts agree with each other. It also has to
  // outlive the pointers that found keeps into it.
  const auto all = endpoints(tool);
  for (const bool writers : {true, false}) {
    std::vector<const Graph::Endpoint *> found;
    for (const auto & e : all) {
      // Endpoints carry the DDS topic name, so the ROS name is compared with its "rt" prefix:
      // /chatter matches rt/chatter.
      if (e.writer == writers && e.dds_topic == "rt" + topic) {
        found.push_back(&e);
      }
    }
    std::cout << (writers ? "Publisher count: " : "Subscription count: ") << found.size() << end;
    if (verbose) {
      for (const auto * e : found) {
        // The type is taken from the endpoint itself, so when publishers disagree each one shows
        // its own.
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
  rmw_qos_profile_t qos = preset(args.get("qos_profile", "sensor_data"));
  // One QoS option is enough to turn the matching below off; the named profile, or sensor_data, is
  // then used with the given overrides.
  if (qos_given(args)) {
    configure_qos(qos, args);
    return qos;
  }
  size_t publishers = 0, reliable = 0, transient = 0;
  for (const auto & e : endpoints(tool)) {
    if (e.writer && e.dds_topic == "rt" + topic) {
      ++publishers;
      // The comparison adds 1 or 0, so reliable and transient count the publishers offering each
      // policy.
      reliable += e.qos.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE;
      transient += e.qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    }
  }
  // Needed before the comparisons below: with no publishers, 0 == 0 would count as every publisher
  // being reliable and transient local.
  if (publishers == 0) {
    return qos;
  }
  // With 3 publishers of which 2 are reliable, asking for reliable would cut off the third, so the
  // best-effort setting of sensor_data stays and a notice is printed.
  if (reliable == publishers) {
    qos.reliability = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
  } else if (reliable > 0) {
    std::cout << "Some, but not all, publishers are offering QoSReliabilityPolicy.RELIABLE. "
      "Falling back to QoSReliabilityPolicy.BEST_EFFORT as it will connect to all publishers"
              << std::endl;
  }
  // Decided separately from reliability by the same rule; the fallback is the volatile setting of
  // sensor_data.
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
  // Returns once the type is known, or empty when the graph has settled without it.
  std::string type = tool.topic_type(topic);
  if (type.empty() && !g_stop) {
    std::cout << "WARNING: topic [" << topic << "] does not appear to be published yet"
              << std::endl;
    // With blocking set this has no time limit and ends when the type shows up or on a signal.
    // Without it the empty string goes back to the caller.
    while (blocking && type.empty() && !g_stop) {
      std::this_thread::sleep_for(50ms);
      type = tool.known_type(topic);
    }
  }
  const auto topics = tool.node()->get_topic_names_and_types();
  auto it = topics.find(topic);
  // known_type() returns the first of several types, so the conflict has to be looked for here
  // before a reader is created with one of them.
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
  rclcpp::detail::MessageType type(members);
  // The serialized size is worked out first and the payload allocated to fit it.
  eprosima::fastrtps::rtps::SerializedPayload_t payload(type.getSerializedSizeProvider(message)());
  if (!type.serialize(message, &payload)) {
    throw Failure("Could not serialize the message");
  }
  // Copies the bytes out, since the payload frees its buffer on return. length is what
  // serialization wrote, which may be less than what was allocated.
  return std::string(reinterpret_cast<const char *>(payload.data), payload.length);
}

// Rebuilds the path for error messages from the parsed parts, so a field given as a..b is reported
// as a.b.
std::string joined_field(const std::vector<std::string> & field)
{
  std::string joined;
  for (size_t i = 0; i < field.size(); ++i) {
    joined += (i ? "." : "") + field[i];
  }
  return joined;
}

// A message type's members, or ros2cli's failure for one it cannot load: the one passed on
// the command line, or the named one the graph reports for the topic.
const MessageMembers * message_members(const std::string & type, bool passed)
{
  try {
    // Both an unknown type name and a library that fails to load arrive as runtime_error; the
    // caller's flag picks the wording.
    return korva_ros2_tools::members_of(korva_ros2_tools::load_message_type(type));
  } catch (const std::runtime_error &) {
    throw Failure(passed ? "The passed message type is invalid" :
            "The message type '" + type + "' is invalid");
  }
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
    while (start <= f.size()) {
      // The last part has no dot after it, so the end of the text takes its place. For "a..b": 0
      // to 1 gives a, 2 to 2 is empty and skipped, 3 to 4 gives b, and start becomes 5, past the
      // size of 4.
      const size_t dot = std::min(f.find('.', start), f.size());
      if (dot > start) {
        field.push_back(f.substr(start, dot - start));
      }
      start = dot + 1;
    }
    // Reached for an empty value or one made of dots alone.
    if (field.empty()) {
      throw Failure("Invalid field value '" + f + "'");
    }
  }
  // 0 stands for no truncation, which is how --full-length overrides --truncate-length.
  const size_t truncate = args.flag("full_length") ? 0 :
    static_cast<size_t>(args.integer("truncate_length", 128));
  const bool no_arr = args.flag("no_arr");
  const bool no_str = args.flag("no_str");
  const bool csv = args.flag("csv");
  const bool once = args.flag("once");
  const bool raw = args.flag("raw");
  const bool report_lost = !args.flag("no_lost_messages");
  // Stays null without an expression, and the loop tests the pointer before each use.
  std::unique_ptr<korva_ros2_tools::PythonFilter> filter;
  if (!args.get("filter_expr").empty()) {
    filter = std::make_unique<korva_ros2_tools::PythonFilter>(args.get("filter_expr"));
  }
  std::string type = args.get("message_type");
  if (type.empty()) {
    // Waits for a publisher because echo_qos reads the publishers' QoS next. With the type on the
    // command line there is no wait, and the QoS follows whatever publishers are known at that
    // moment.
    tool.wait_for_publisher(topic);
  }
  rmw_qos_profile_t qos = echo_qos(tool, topic, args);
  if (!args.has("qos_depth")) {
    qos.depth = std::max<size_t>(qos.depth, 100);  // room for bursts while we print
  }
  // Recorded before the type is filled in from the graph, since it selects the error text in
  // message_members.
  const bool passed = !type.empty();
  if (type.empty()) {
    type = type_of(tool, topic, false);
    if (type.empty()) {
      throw Failure("Could not determine the type for the passed topic");
    }
  }
  const MessageMembers * members = message_members(type, passed);
  AnyReader reader(*tool.node(), topic, members, qos, report_lost);
  // One buffer is reused for the whole loop; what is printed has to be finished before the next
  // take() overwrites it.
  DynamicMessage msg(members);
  while (!g_stop) {
    int lost_change = 0, lost_total = 0;
    // lost() stands first so that it runs on each turn, also with --no-lost-messages.
    if (reader.lost(lost_change, lost_total) && report_lost) {
      std::cout << "A message was lost!!!\n\ttotal count change:" << lost_change
                << "\n\ttotal count: " << lost_total << "---" << std::endl;
    }
    // The 100 ms limit brings the loop back to check g_stop when the topic is silent. A loss ends
    // the wait early and is reported at the top of the next turn.
    if (!reader.take(msg, 100ms)) {
      continue;
    }
    if (raw) {
      // rclpy's raw message is bytes: no fields to select, printed as Python prints bytes.
      if (!field.empty()) {
        throw Failure("Invalid field '" + joined_field(field) + "': 'bytes' object has no "
                "attribute '" + field.front() + "'");
      }
      const std::string bytes = raw_bytes(members, msg.data());
      // In raw mode the filter expression sees the bytes and not the message's fields.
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
    // A null member means that the whole message is selected; select_field replaces both parts
    // when a field was asked for.
    korva_ros2_tools::FieldRef ref{nullptr, msg.data()};
    if (!field.empty()) {
      try {
        ref = korva_ros2_tools::select_field(members, msg.data(), field);
      } catch (const std::runtime_error & e) {
        throw Failure("Invalid field '" + joined_field(field) + "': " + e.what());
      }
    }
    // Decides how to print. The whole message uses its own type, a nested message uses that
    // field's type, and a number, string or array leaves this null. For nav_msgs/msg/Odometry,
    // pose.pose.position is printed as a message and pose.pose.position.x as a single value.
    const MessageMembers * shown = members;
    if (ref.member && !ref.member->is_array_ &&
      ref.member->type_id_ == rosidl_typesupport_introspection_cpp::ROS_TYPE_MESSAGE)
    {
      // For a message field, members_ is the type support of the nested type and its data points
      // to that type's introspection members.
      shown = static_cast<const MessageMembers *>(ref.member->members_->data);
    } else if (ref.member) {
      shown = nullptr;
    }
    // The filter gets the selected part, so with --field the m in the expression is that field and
    // not the whole message.
    if (filter && !(shown ? filter->matches(shown, ref.data) :
      filter->matches(ref.member, nullptr, ref.data)))
    {
      continue;
    }
    if (!shown) {
      // Truncation, --no-arr and --no-str are not applied to a single value or array selected this
      // way.
      std::cout << korva_ros2_tools::field_to_python_str(*ref.member, ref.data)
                << (csv ? "\n" : "\n---\n") << std::flush;
    } else if (csv) {
      std::cout << korva_ros2_tools::message_to_csv(shown, ref.data, truncate, no_arr, no_str)
                << std::endl;
    } else {
      std::cout << korva_ros2_tools::message_to_yaml(shown, ref.data, truncate, no_arr,
        args.flag("flow_style"), no_str) << "---" << std::endl;
    }
    // Filtered messages have already gone back to the top, so --once ends after the first message
    // that was printed.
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
  // 0 means no limit. --once is the same as --times 1.
  const long times = args.flag("once") ? 1 : args.integer("times", 0);
  // A limited run waits for one subscriber by default, since its few messages could otherwise be
  // gone before anyone has matched; an endless run starts at once.
  const long wait_matching = args.integer("wait_matching_subscriptions", times != 0 ? 1 : 0);
  // Checked here, after parsing, and before anything is created on the network.
  if (args.flag("once") && args.has("times")) {
    throw UsageError("argument -t/--times: not allowed with argument -1/--once");
  }
  // ros2cli publishes reliable, transient local, depth 1 unless told otherwise.
  rmw_qos_profile_t qos = rmw_qos_profile_default;
  qos.depth = 1;
  qos.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
  if (args.has("qos_profile")) {
    // A named profile replaces the three settings above as a whole, depth and durability included;
    // single options are applied on top afterwards.
    qos = preset(args.get("qos_profile"));
  }
  configure_qos(qos, args);
  const std::string topic = absolute(args.get("topic_name"));
  const MessageMembers * members = message_members(args.get("message_type"), true);
  const std::string values = args.get("values", "{}");
  // Tested before the message is filled, so that a bare value such as 5 gets this text instead of
  // a conversion error.
  if (!korva_ros2_tools::yaml_is_mapping(values)) {
    throw Failure("The passed value needs to be a dictionary in YAML format");
  }
  DynamicMessage msg(members);
  korva_ros2_tools::GivenFloats given;
  // Filled while the YAML is read and handed to stamp_now() before each write, so a repeated
  // message does not keep the time of the first one.
  korva_ros2_tools::NowStamps stamps;
  korva_ros2_tools::yaml_to_message(members, values, msg.data(), &given, &stamps);
  auto participant = tool.node()->get_context()->participant();
  IncompatibleWriterWarning warning(tool.node()->get_logger(), topic);
  auto * writer = participant->create_writer("rt" + topic, members, qos, &warning,
      fdds::StatusMask::offered_incompatible_qos());
  auto unlist = list_with_node(*tool.node(), writer->guid(), true);
  // Asks the writer for the current number of matches each time, so a subscriber that leaves
  // during the wait is no longer counted. The cast lets the count be compared with the long option
  // value.
  auto matched = [writer] {
      fdds::PublicationMatchedStatus status;
      writer->get_publication_matched_status(status);
      return static_cast<long>(status.current_count);
    };
  // No time limit, as with ros2cli: the user stops a wait that never ends.
  auto next_notice = std::chrono::steady_clock::now();
  // With wait_matching at 0 the condition is false at once and no notice appears. Otherwise the
  // first notice is printed immediately and the next ones a second apart.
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
  // Stopped before the first message: nothing is published, and the endpoint is taken off the
  // node's list and deleted as at the normal end.
  if (g_stop) {
    unlist();
    participant->delete_writer(writer);
    return 0;
  }
  std::cout << "publisher: beginning loop" << std::endl;
  const long print_every = args.integer("print", 1);
  // The option's check requires a positive rate, which this division relies on. A rate of 2 gives
  // 0.5 s.
  const auto period = std::chrono::duration<double>(1.0 / rate);
  auto next = std::chrono::steady_clock::now();
  // Caps each wait for acknowledgments at one second, so a reader that does not answer cannot hold
  // the command up.
  const eprosima::fastrtps::Duration_t ack_wait(1, 0);
  for (long n = 1; !g_stop && (times == 0 || n <= times); ++n) {
    korva_ros2_tools::stamp_now(stamps);
    writer->write(msg.data());
    // --print 0 turns the output off; testing for it first also avoids a remainder by zero. With
    // 3, messages 3, 6, 9 and so on are shown.
    if (print_every != 0 && n % print_every == 0) {  // the N-th, 2N-th...: as ros2cli counts
      std::cout << "publishing #" << n << ": "
                << korva_ros2_tools::message_to_repr(members, msg.data(), &given) << "\n" << std::endl;
    }
    // Leaves before the pause, so the last message of a limited run is not followed by a full
    // period of waiting.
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
    // Advances from the planned time and not from now, so the time spent writing and printing does
    // not add up. After a delay the following messages go out without a pause until the schedule
    // is caught up.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    while (!g_stop && std::chrono::steady_clock::now() < next) {
      // The 50 ms slices let a signal end a long period early. If the time has just passed, the
      // remainder is negative and the sleep returns at once.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), 50ms));
    }
  }
  // Reliable readers acknowledge; best-effort ones get the keep-alive to take what is on the wire.
  writer->wait_for_acknowledgments(ack_wait);
  // Also reached when a signal ended the loop, so the last message gets the same time to arrive.
  std::this_thread::sleep_for(std::chrono::duration<double>(keep_alive));
  unlist();
  participant->delete_writer(writer);
  return 0;
}

int topic_hz(Tool & tool, const Args & args)
{
  const std::string topic = absolute(args.get("topic_name"));
  // Counts intervals, not messages: 10000 intervals span 10001 arrivals.
  const size_t window = static_cast<size_t>(args.integer("window_size", 10000));
  std::unique_ptr<korva_ros2_tools::PythonFilter> filter;
  if (!args.get("filter_expr").empty()) {
    filter = std::make_unique<korva_ros2_tools::PythonFilter>(args.get("filter_expr"));
  }
  tool.wait_for_publisher(topic);
  const std::string type = type_of(tool, topic, true);  // waits until the topic shows up
  // Because the call above blocks, an empty type here means that a signal came in; that is a
  // normal end.
  if (type.empty()) {
    return 0;
  }
  const MessageMembers * members = message_members(type, false);
  // The sensor data profile is best effort and volatile, which matches reliable and best-effort
  // publishers alike. Losses are not watched, so lost() need not be called in this loop.
  AnyReader reader(*tool.node(), topic, members, rmw_qos_profile_sensor_data);
  DynamicMessage msg(members);
  // As ros2 topic hz: intervals between arrivals, the last `window` of them, printed when a
  // second of arrivals has passed since the last print.
  std::deque<double> intervals;
  // -1 marks that no message has arrived yet, and 0 that the first printing interval has not
  // begun.
  double last = -1, last_printed = 0;
  while (!g_stop) {
    // Only the messages that pass the filter count.
    if (reader.take(msg, 100ms) && (!filter || filter->matches(members, msg.data()))) {
      const double now = std::chrono::duration<double>(
        std::chrono::system_clock::now().time_since_epoch()).count();
      // The first arrival gives no interval, just the point from which the next one is measured.
      if (last >= 0) {
        intervals.push_back(now - last);
        if (intervals.size() > window) {
          intervals.pop_front();
        }
      }
      last = now;
    }
    if (intervals.empty()) {
      continue;
    }
    // The first interval starts the one-second count without printing, so the first line is based
    // on more than a single pair of messages at ordinary rates.
    if (last_printed == 0) {
      last_printed = last;
      continue;
    }
    // Compares arrival times and not the current time, so nothing is printed while the topic is
    // silent. With last_printed at 100.0 and a message every 0.25 s, the next line comes with the
    // arrival at 101.0.
    if (last < last_printed + 1.0) {
      continue;
    }
    last_printed = last;
    double mean = 0;
    for (double x : intervals) {
      mean += x;
    }
    // For intervals of 0.1 s and 0.3 s the mean is 0.2 s, so the rate is 5.000. The squared
    // deviations sum to 0.02, which divided by 2 gives a standard deviation of 0.1 s.
    mean /= intervals.size();
    double var = 0;
    for (double x : intervals) {
      var += (x - mean) * (x - mean);
    }
    // The test on the mean avoids dividing by zero when the arrivals carry equal clock readings.
    std::printf("average rate: %.3f\n\tmin: %.3fs max: %.3fs std dev: %.5fs window: %zu\n",
      mean > 0 ? 1.0 / mean : 0.0, *std::min_element(intervals.begin(), intervals.end()),
      *std::max_element(intervals.begin(), intervals.end()), std::sqrt(var / intervals.size()),
      intervals.size());
    // Output to a pipe is buffered in blocks, so without this the lines would show up late and in
    // bunches.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

void add_topic_commands(Parser & root)
{
  Parser & topic = root.command("topic", "Various topic related sub-commands");
  // Also defined on the list and type verbs under the same name, so it can stand before or after
  // them.
  topic.flag({"--include-hidden-topics"}, "Consider hidden topics as well");
  Parser & echo = topic.command("echo", "Output messages from a topic");
  add_strategy_node_arguments(echo);
  echo.positional("topic_name", "Name of the ROS topic to listen to (e.g. '/chatter')")
  .positional("message_type", "Type of the ROS message (e.g. 'std_msgs/msg/String')", "?");
  // The QoS options are written out here instead of using add_qos_options because the help texts
  // differ: echo matches the publishers by default. The choice lists are the shared ones that
  // configure_qos depends on.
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
  // Each option is read back by its long name with underscores, as in full_length. --filter is
  // stored under filter_expr, the name topic_echo asks for.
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

  // --window and --filter are stored as window_size and filter_expr, which topic_hz reads. The
  // check on --window keeps the window at 1 or more.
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

  // Defaults named in these help texts are applied in topic_pub, for example 1.0 for the rate and
  // 0.1 for --keep-alive, and have to be kept in step with it.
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
  add_qos_options(pub, "publish", "Quality of service preset profile to publish)", "reliable",
    "transient_local", "keep_last");
  add_direct_node_arguments(pub);

  add_strategy_node_arguments(topic.command("type", "Print a topic's type"))
  .positional("topic_name", "Name of the ROS topic to get type (e.g. '/chatter')")
  .flag({"--include-hidden-topics"}, "Consider hidden topics as well");
}

int run_topic(Tool & tool, const Args & args)
{
  // The type verb has no test of its own and is what remains at the end, so a new verb needs a
  // branch before that line.
  const std::string & verb = args.path[1];
    if (verb == "echo") {return topic_echo(tool, args);}
    if (verb == "hz") {return topic_hz(tool, args);}
    if (verb == "info") {return topic_info(tool, args);}
    if (verb == "list") {return topic_list(tool, args);}
    if (verb == "pub") {return topic_pub(tool, args);}
    return topic_type(tool, args);
}

}  // namespace korva_ros2_cli
