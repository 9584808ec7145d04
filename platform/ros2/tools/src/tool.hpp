// What every verb group of the ros2 tool shares: the tool's node and its graph, ros2cli's
// failure kinds, the names ros2cli shows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <rclcpp/detail/graph.hpp>
#include <rclcpp/rclcpp.hpp>

#include "cli.hpp"

namespace korva_ros2_cli
{

using namespace std::chrono_literals;

// Set by SIGINT/SIGTERM: the verbs stop.
extern std::atomic<bool> g_stop;
extern std::atomic<int> g_signal;

std::string absolute(const std::string & name);

class Tool
{
public:
  // ros2cli's hidden node unless a name is given (topic pub -n).
  explicit Tool(const std::string & node_name = "")
  {
    rclcpp::init(0, nullptr);
    node_ = std::make_shared<rclcpp::Node>(
      node_name.empty() ? "_ros2cli_" + std::to_string(getpid()) : node_name,
      rclcpp::NodeOptions().start_parameter_services(false).start_parameter_event_publisher(false));
    graph_ = rclcpp::detail::Graph::of(node_->get_context());
  }
  ~Tool() {rclcpp::shutdown();}

  rclcpp::Node::SharedPtr node() {return node_;}

  // --spin-time: the graph is not taken as complete before this much time since the start, and
  // a plain DDS participant that has shown no endpoint is not waited for past it.
  void set_spin_time(double seconds)
  {
    spin_until_ = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
    plain_until_ = spin_until_;
  }

  // Without a discovery daemon the graph fills in over the first moments: wait until it has
  // brought what is there.
  void settle()
  {
    wait_until([] {return false;});
  }

  // Waits until found() or, without it, until the graph has settled; found()'s last answer.
  bool wait_until(const std::function<bool()> & found)
  {
    // The graph gives up on a silent participant itself; this is only a backstop.
    const auto end = std::max(std::chrono::steady_clock::now() + 15s, spin_until_);
    while (!g_stop) {
      if (found()) {
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if ((graph_->settled(kQuiet, plain_until_) && now >= spin_until_) || now >= end) {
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
    wait_until([&] {return !(type = known_type(topic)).empty();});
    return type;
  }
  // The same without waiting.
  std::string known_type(const std::string & topic)
  {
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
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point spin_until_ = start_;
  // ros2cli's default spin time.
  std::chrono::steady_clock::time_point plain_until_ = start_ + 500ms;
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
std::vector<Graph::Endpoint> endpoints(Tool & tool);

using rclcpp::detail::ros_type;

// A name with a part starting with "_" is hidden, as rclpy decides.
bool hidden(const std::string & name);

void print_names_and_types(
  const std::map<std::string, std::vector<std::string>> & items, bool with_types);

// ros2cli's node arguments: a direct node's (--spin-time bounds the discovery wait from below
// here; there is no simulated time to use), and a strategy node's, which adds the daemon's
// (there is no daemon: --no-daemon changes nothing).
Parser & add_direct_node_arguments(Parser & p);
Parser & add_strategy_node_arguments(Parser & p);

// Each verb group: its commands on the root parser, and its verbs run.
void add_interface_commands(Parser & root);
int run_interface(const Args & args);
void add_node_commands(Parser & root);
int run_node(Tool & tool, const Args & args);
void add_param_commands(Parser & root);
int run_param(Tool & tool, const Args & args);
void add_service_commands(Parser & root);
int run_service(Tool & tool, const Args & args);
void add_topic_commands(Parser & root);
int run_topic(Tool & tool, const Args & args);

}  // namespace korva_ros2_cli
