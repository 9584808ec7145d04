// ros2: look at and poke a running ROS 2 graph, with ROS 2's command-line verbs and output.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

#include <korva_ros2_tools/yaml_message.hpp>
#include <rclcpp/detail/participant.hpp>
#include <rclcpp/detail/resolve_parameter_overrides.hpp>
#include <rclcpp/rclcpp.hpp>

#include "format.hpp"

using namespace std::chrono_literals;
using korva_ros2_tools::DynamicMessage;
using korva_ros2_tools::MessageMembers;
namespace fdds = eprosima::fastdds::dds;

namespace
{

std::atomic<bool> g_stop{false};

void on_signal(int) {g_stop = true;}

int usage()
{
  std::cerr <<
    "usage: ros2 <command> <verb> ...\n"
    "  node list\n"
    "  topic list [-t] | echo <topic> [type] [--once] | pub <topic> <type> [values]\n"
    "        [--once | -r rate | -t times] [-w count] [--keep-alive seconds] | hz <topic>\n"
    "  service list [-t] | call <service> <type> [values]\n"
    "  param list [node] | get <node> <name> | set <node> <name> <value> |"
    " describe <node> <name>\n";
  return 2;
}

std::string absolute(const std::string & name)
{
  return !name.empty() && name[0] == '/' ? name : "/" + name;
}

class Tool
{
public:
  Tool()
  {
    rclcpp::init(0, nullptr);
    node_ = std::make_shared<rclcpp::Node>(
      "_ros2cli_" + std::to_string(getpid()),
      rclcpp::NodeOptions().start_parameter_services(false).start_parameter_event_publisher(false));
  }
  ~Tool() {rclcpp::shutdown();}

  rclcpp::Node::SharedPtr node() {return node_;}

  // Without a discovery daemon the graph fills in over the first moments: wait at least
  // `least`, then until nothing new has shown up for 400 ms (3 s at most).
  void settle(std::chrono::milliseconds least = 600ms)
  {
    const auto start = std::chrono::steady_clock::now();
    auto snapshot = [this] {
        return std::make_tuple(node_->get_node_names().size(),
                 node_->get_topic_names_and_types(), node_->get_service_names_and_types());
      };
    auto last = snapshot();
    auto last_change = start;
    while (!g_stop) {
      std::this_thread::sleep_for(50ms);
      const auto now = std::chrono::steady_clock::now();
      auto current = snapshot();
      if (current != last) {
        last = std::move(current);
        last_change = now;
      }
      const bool others = std::get<0>(last) > 1;  // someone besides us has announced itself
      if ((others && now - start >= least && now - last_change >= 400ms) || now - start >= 3s) {
        return;
      }
    }
  }

  // The type of a topic as the graph reports it; empty if unknown after waiting.
  std::string topic_type(const std::string & topic, std::chrono::seconds wait = 5s)
  {
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      auto topics = node_->get_topic_names_and_types();
      auto it = topics.find(topic);
      if (it != topics.end() && !it->second.empty()) {
        return it->second.front();
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end && !g_stop);
    return "";
  }

private:
  rclcpp::Node::SharedPtr node_;
};

// A raw reader of any type; samples are handed to the caller's thread.
class AnyReader : public fdds::DataReaderListener
{
public:
  AnyReader(rclcpp::Node & node, const std::string & topic, const MessageMembers * members,
    const rmw_qos_profile_t & qos)
  : participant_(node.get_context()->participant()), members_(members)
  {
    reader_ = participant_->create_reader("rt" + topic, members, qos, this);
  }
  ~AnyReader() override {participant_->delete_reader(reader_);}

  void on_data_available(fdds::DataReader *) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
    cv_.notify_all();
  }

  // Takes the next sample into msg, waiting up to timeout.
  bool take(DynamicMessage & msg, std::chrono::milliseconds timeout)
  {
    fdds::SampleInfo info;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, timeout, [this] {return pending_ > 0 || g_stop;});
      pending_ = 0;
    }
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
  std::shared_ptr<rclcpp::detail::Participant> participant_;
  const MessageMembers * members_;
  fdds::DataReader * reader_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
};

int node_list(Tool & tool)
{
  tool.settle();
  auto names = tool.node()->get_node_names();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto & n : names) {
    if (n.find("/_") == std::string::npos) {
      std::cout << n << "\n";
    }
  }
  return 0;
}

void print_names_and_types(
  const std::map<std::string, std::vector<std::string>> & items, bool with_types)
{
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

int topic_echo(Tool & tool, const std::vector<std::string> & args)
{
  std::string topic, type;
  bool once = false;
  for (const auto & a : args) {
    if (a == "--once") {
      once = true;
    } else if (topic.empty()) {
      topic = absolute(a);
    } else if (type.empty()) {
      type = a;
    }
  }
  if (topic.empty()) {
    return usage();
  }
  if (type.empty()) {
    type = tool.topic_type(topic);
    if (type.empty()) {
      std::cerr << "Could not determine the type for the passed topic\n";
      return 1;
    }
  }
  const MessageMembers * members = korva_ros2_tools::members_of(
    korva_ros2_tools::load_message_type(type));
  // Best effort matches reliable and best-effort publishers alike.
  rmw_qos_profile_t qos = rmw_qos_profile_sensor_data;
  qos.depth = 100;
  AnyReader reader(*tool.node(), topic, members, qos);
  DynamicMessage msg(members);
  while (!g_stop) {
    if (!reader.take(msg, 100ms)) {
      continue;
    }
    std::cout << korva_ros2_tools::message_to_yaml(members, msg.data()) << "---" << std::endl;
    if (once) {
      break;
    }
  }
  return 0;
}

int topic_pub(Tool & tool, const std::vector<std::string> & args)
{
  std::vector<std::string> pos;
  double rate = 1.0;
  double keep_alive = 0.1;
  long times = 0;
  long wait_matching = -1;  // unset: 1 when the run is bounded, else 0
  bool once = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string & a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--once" || a == "-1") {
      once = true;
    } else if ((a == "-r" || a == "--rate") && has_value) {
      rate = std::atof(args[++i].c_str());
    } else if ((a == "-t" || a == "--times") && has_value) {
      times = std::atol(args[++i].c_str());
    } else if ((a == "-w" || a == "--wait-matching-subscriptions") && has_value) {
      wait_matching = std::atol(args[++i].c_str());
    } else if (a == "--keep-alive" && has_value) {
      keep_alive = std::atof(args[++i].c_str());
    } else {
      pos.push_back(a);
    }
  }
  if (once) {
    times = 1;
  }
  if (pos.size() < 2 || rate <= 0 || times < 0 || keep_alive < 0 || wait_matching < -1) {
    return usage();
  }
  if (wait_matching < 0) {
    wait_matching = times != 0 ? 1 : 0;
  }
  const std::string topic = absolute(pos[0]);
  const MessageMembers * members = korva_ros2_tools::members_of(
    korva_ros2_tools::load_message_type(pos[1]));
  DynamicMessage msg(members);
  korva_ros2_tools::yaml_to_message(members, pos.size() > 2 ? pos[2] : "{}", msg.data());
  auto participant = tool.node()->get_context()->participant();
  auto * writer = participant->create_writer("rt" + topic, members, rmw_qos_profile_default, nullptr);
  auto matched = [writer] {
      fdds::PublicationMatchedStatus status;
      writer->get_publication_matched_status(status);
      return static_cast<long>(status.current_count);
    };
  // No time limit, as with ros2cli: the user stops a wait that never ends.
  auto next_notice = std::chrono::steady_clock::now();
  while (!g_stop && matched() < wait_matching) {
    if (std::chrono::steady_clock::now() >= next_notice) {
      std::cout << "Waiting for at least " << wait_matching << " matching subscription(s)..."
                << std::endl;
      next_notice += 1s;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (wait_matching > 0 && !g_stop) {
    // Our side has matched; a best-effort reader drops samples until its side has matched too.
    std::this_thread::sleep_for(100ms);
  }
  if (g_stop) {
    participant->delete_writer(writer);
    return 0;
  }
  std::cout << "publisher: beginning loop" << std::endl;
  const auto period = std::chrono::duration<double>(1.0 / rate);
  auto next = std::chrono::steady_clock::now();
  for (long n = 1; !g_stop && (times == 0 || n <= times); ++n) {
    writer->write(msg.data());
    std::cout << "publishing #" << n << ": " << korva_ros2_tools::message_to_repr(members, msg.data())
              << "\n" << std::endl;
    if (times != 0 && n == times) {
      break;
    }
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    while (!g_stop && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), 50ms));
    }
  }
  // Reliable readers acknowledge; best-effort ones get the keep-alive to take what is on the wire.
  writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(1, 0));
  std::this_thread::sleep_for(std::chrono::duration<double>(keep_alive));
  participant->delete_writer(writer);
  return 0;
}

int topic_hz(Tool & tool, const std::vector<std::string> & args)
{
  if (args.empty()) {
    return usage();
  }
  const std::string topic = absolute(args[0]);
  const std::string type = tool.topic_type(topic);
  if (type.empty()) {
    std::cerr << "Could not determine the type for the passed topic\n";
    return 1;
  }
  const MessageMembers * members = korva_ros2_tools::members_of(
    korva_ros2_tools::load_message_type(type));
  rmw_qos_profile_t qos = rmw_qos_profile_sensor_data;
  qos.depth = 100;
  AnyReader reader(*tool.node(), topic, members, qos);
  DynamicMessage msg(members);
  std::vector<double> stamps;
  auto last_print = std::chrono::steady_clock::now();
  while (!g_stop) {
    if (reader.take(msg, 100ms)) {
      stamps.push_back(std::chrono::duration<double>(
          std::chrono::steady_clock::now().time_since_epoch()).count());
      if (stamps.size() > 10000) {
        stamps.erase(stamps.begin());
      }
    }
    if (std::chrono::steady_clock::now() - last_print >= 1s && stamps.size() > 1) {
      last_print = std::chrono::steady_clock::now();
      std::vector<double> d;
      for (size_t i = 1; i < stamps.size(); ++i) {
        d.push_back(stamps[i] - stamps[i - 1]);
      }
      double mean = 0;
      for (double x : d) {
        mean += x;
      }
      mean /= d.size();
      double var = 0;
      for (double x : d) {
        var += (x - mean) * (x - mean);
      }
      const double dev = std::sqrt(var / d.size());
      std::printf("average rate: %.3f\n\tmin: %.3fs max: %.3fs std dev: %.5fs window: %zu\n",
        1.0 / mean, *std::min_element(d.begin(), d.end()), *std::max_element(d.begin(), d.end()),
        dev, stamps.size());
      std::fflush(stdout);
    }
  }
  return 0;
}

int service_call(Tool & tool, const std::vector<std::string> & args)
{
  if (args.size() < 2) {
    return usage();
  }
  const std::string name = absolute(args[0]);
  const auto * ts = korva_ros2_tools::load_service_type(args[1]);
  const auto * srv = korva_ros2_tools::members_of(ts);
  rclcpp::detail::ServiceEndpoints client(
    tool.node()->get_context(), name, ts, rmw_qos_profile_services_default, false);
  DynamicMessage request(srv->request_members_);
  korva_ros2_tools::yaml_to_message(
    srv->request_members_, args.size() > 2 ? args[2] : "{}", request.data());
  auto next_notice = std::chrono::steady_clock::now() + 1s;
  while (!client.server_ready()) {
    if (g_stop) {
      return 1;
    }
    if (std::chrono::steady_clock::now() >= next_notice) {
      std::cout << "waiting for service to become available..." << std::endl;
      next_notice += 1s;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::cout << "requester: making request: "
            << korva_ros2_tools::message_to_repr(srv->request_members_, request.data()) << "\n"
            << std::endl;
  const int64_t seq = client.send_request(request.data());
  DynamicMessage response(srv->response_members_);
  while (!g_stop) {
    int64_t got = 0;
    bool ours = false;
    if (client.take_response(response.data(), got, ours) && ours && got == seq) {
      std::cout << "response:\n"
                << korva_ros2_tools::message_to_repr(srv->response_members_, response.data())
                << "\n" << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(2ms);
  }
  return 1;
}

// ---- parameters ----

std::vector<std::string> nodes_with_parameters(Tool & tool)
{
  auto services = tool.node()->get_service_names_and_types();
  std::vector<std::string> out;
  for (const auto & kv : services) {
    const std::string suffix = "/list_parameters";
    if (kv.first.size() > suffix.size() &&
      kv.first.compare(kv.first.size() - suffix.size(), suffix.size(), suffix) == 0)
    {
      out.push_back(kv.first.substr(0, kv.first.size() - suffix.size()));
    }
  }
  return out;
}

bool node_exists(Tool & tool, const std::string & node)
{
  // Node announcements may still be on their way; on a loaded board discovery takes seconds.
  const auto end = std::chrono::steady_clock::now() + 5s;
  do {
    auto nodes = tool.node()->get_node_names();
    if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end && !g_stop);
  return false;
}

std::unique_ptr<rclcpp::AsyncParametersClient> parameter_client(Tool & tool, const std::string & node)
{
  auto client = std::make_unique<rclcpp::AsyncParametersClient>(tool.node(), node);
  if (!client->wait_for_service(5s)) {
    return nullptr;
  }
  return client;
}

template<typename T>
bool wait_future(Tool & tool, std::shared_future<T> & f)
{
  return rclcpp::spin_until_future_complete(tool.node(), f, 5s) ==
         rclcpp::FutureReturnCode::SUCCESS;
}

std::string py_list(const rclcpp::ParameterValue & v)
{
  using korva_ros2_tools::python_float;
  using korva_ros2_tools::python_string;
  std::string out;
  auto join = [&out](const std::vector<std::string> & items) {
      for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + items[i];
      }
    };
  std::vector<std::string> items;
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BYTE_ARRAY:
      for (auto b : v.get<std::vector<uint8_t>>()) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "b'\\x%02x'", b);
        items.push_back(buf);
      }
      out = "[";
      join(items);
      return out + "]";
    case rclcpp::PARAMETER_BOOL_ARRAY:
      for (bool b : v.get<std::vector<bool>>()) {
        items.push_back(b ? "True" : "False");
      }
      out = "[";
      join(items);
      return out + "]";
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      for (auto i : v.get<std::vector<int64_t>>()) {
        items.push_back(std::to_string(i));
      }
      out = "array('q', [";
      join(items);
      return out + "])";
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      for (auto d : v.get<std::vector<double>>()) {
        items.push_back(python_float(d));
      }
      out = "array('d', [";
      join(items);
      return out + "])";
    case rclcpp::PARAMETER_STRING_ARRAY:
      for (const auto & s : v.get<std::vector<std::string>>()) {
        items.push_back(python_string(s));
      }
      out = "[";
      join(items);
      return out + "]";
    default:
      return "";
  }
}

std::string value_line(const rclcpp::ParameterValue & v)
{
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BOOL: return std::string("Boolean value is: ") +
             (v.get<bool>() ? "True" : "False");
    case rclcpp::PARAMETER_INTEGER: return "Integer value is: " + std::to_string(v.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE:
      return "Double value is: " + korva_ros2_tools::python_float(v.get<double>());
    case rclcpp::PARAMETER_STRING: return "String value is: " + v.get<std::string>();
    case rclcpp::PARAMETER_BYTE_ARRAY: return "Byte values are: " + py_list(v);
    case rclcpp::PARAMETER_BOOL_ARRAY: return "Boolean values are: " + py_list(v);
    case rclcpp::PARAMETER_INTEGER_ARRAY: return "Integer values are: " + py_list(v);
    case rclcpp::PARAMETER_DOUBLE_ARRAY: return "Double values are: " + py_list(v);
    case rclcpp::PARAMETER_STRING_ARRAY: return "String values are: " + py_list(v);
    default: return "Parameter not set.";
  }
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
  return "unknown parameter type '" + std::to_string(type) + "'";
}

int param(Tool & tool, const std::string & verb, const std::vector<std::string> & args)
{
  tool.settle(300ms);
  if (verb == "list") {
    std::vector<std::string> nodes;
    if (!args.empty()) {
      nodes.push_back(absolute(args[0]));
    } else {
      nodes = nodes_with_parameters(tool);
    }
    for (const auto & n : nodes) {
      auto client = parameter_client(tool, n);
      if (!client) {
        std::cerr << "Wait for service timed out waiting for parameter services for node " << n
                  << "\n";
        continue;
      }
      auto f = client->list_parameters({}, 0);
      if (!wait_future(tool, f)) {
        continue;
      }
      auto names = f.get().names;
      std::sort(names.begin(), names.end());
      if (args.empty()) {
        std::cout << n << ":\n";
      }
      for (const auto & name : names) {
        std::cout << "  " << name << "\n";
      }
    }
    return 0;
  }
  if (args.size() < 2 || (verb == "set" && args.size() < 3)) {
    return usage();
  }
  const std::string n = absolute(args[0]);
  if (!node_exists(tool, n)) {
    std::cerr << "Node not found\n";
    return 1;
  }
  auto client = parameter_client(tool, n);
  if (!client) {
    std::cerr << "Wait for service timed out\n";
    return 1;
  }
  const std::string & name = args[1];
  if (verb == "get") {
    auto f = client->get_parameters({name});
    if (!wait_future(tool, f)) {
      return 1;
    }
    auto values = f.get();
    if (values.empty() || values[0].get_type() == rclcpp::PARAMETER_NOT_SET) {
      std::cerr << "Parameter not set.\n";
      return 1;
    }
    std::cout << value_line(values[0].get_parameter_value()) << "\n";
    return 0;
  }
  if (verb == "set") {
    rclcpp::ParameterValue value;
    try {
      value = rclcpp::detail::parse_parameter_value(args[2]);
    } catch (const std::exception &) {
      value = rclcpp::ParameterValue(args[2]);
    }
    auto f = client->set_parameters({rclcpp::Parameter(name, value)});
    if (!wait_future(tool, f) || f.get().empty()) {
      return 1;
    }
    const auto & r = f.get()[0];
    if (!r.successful) {
      std::cerr << "Setting parameter failed" << (r.reason.empty() ? "" : ": " + r.reason) << "\n";
      return 1;
    }
    std::cout << "Set parameter successful" << (r.reason.empty() ? "" : ": " + r.reason) << "\n";
    return 0;
  }
  if (verb == "describe") {
    auto f = client->describe_parameters({name});
    if (!wait_future(tool, f)) {
      return 1;
    }
    for (const auto & d : f.get()) {
      std::cout << "Parameter name: " << d.name << "\n";
      std::cout << "  Type: " << type_words(d.type) << "\n";
      if (!d.description.empty()) {
        std::cout << "  Description: " << d.description << "\n";
      }
      if (!d.additional_constraints.empty() || !d.floating_point_range.empty() ||
        !d.integer_range.empty() || d.read_only)
      {
        std::cout << "  Constraints:\n";
        if (d.read_only) {
          std::cout << "    Read only: true\n";
        }
        if (!d.additional_constraints.empty()) {
          std::cout << "    Additional constraints: " << d.additional_constraints << "\n";
        }
        for (const auto & r : d.floating_point_range) {
          std::cout << "    Min value: " << korva_ros2_tools::python_float(r.from_value) << "\n"
                    << "    Max value: " << korva_ros2_tools::python_float(r.to_value) << "\n";
          if (r.step != 0.0) {
            std::cout << "    Step: " << korva_ros2_tools::python_float(r.step) << "\n";
          }
        }
        for (const auto & r : d.integer_range) {
          std::cout << "    Min value: " << r.from_value << "\n    Max value: " << r.to_value << "\n";
          if (r.step != 0) {
            std::cout << "    Step: " << r.step << "\n";
          }
        }
      }
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc < 3) {
    return usage();
  }
  const std::string command = argv[1], verb = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  try {
    Tool tool;
    // rclcpp::init installs its own handler; ours decides when the verbs stop.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (command == "node" && verb == "list") {
      return node_list(tool);
    }
    if (command == "topic") {
      if (verb == "list") {
        tool.settle();
        const bool types = std::find(args.begin(), args.end(), "-t") != args.end();
        print_names_and_types(tool.node()->get_topic_names_and_types(), types);
        return 0;
      }
      if (verb == "echo") {
        return topic_echo(tool, args);
      }
      if (verb == "pub") {
        return topic_pub(tool, args);
      }
      if (verb == "hz") {
        return topic_hz(tool, args);
      }
    }
    if (command == "service") {
      if (verb == "list") {
        tool.settle();
        const bool types = std::find(args.begin(), args.end(), "-t") != args.end();
        print_names_and_types(tool.node()->get_service_names_and_types(), types);
        return 0;
      }
      if (verb == "call") {
        return service_call(tool, args);
      }
    }
    if (command == "param") {
      return param(tool, verb, args);
    }
  } catch (const std::exception & e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return usage();
}
