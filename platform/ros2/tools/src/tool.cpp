// What the verb groups share.
#include "tool.hpp"

#include <cstring>
#include <iostream>

namespace korva_ros2_cli
{

// Polled by the wait loops of the verbs, which sleep in short steps so that a change is seen
// quickly.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};

// Turns chatter into /chatter and leaves /chatter alone; an empty name becomes "/".
std::string absolute(const std::string & name)
{
  return !name.empty() && name[0] == '/' ? name : "/" + name;
}

std::vector<Graph::Endpoint> endpoints(Tool & tool)
{
  return Graph::of(tool.node()->get_context())->endpoints();
}

// Looks at the start of each name part: /a/_b and _b are hidden, /a_b is not.
bool hidden(const std::string & name)
{
  return name.find("/_") != std::string::npos || (!name.empty() && name[0] == '_');
}

// Prints one name per line in map order, with types as in "/chatter [std_msgs/msg/String]".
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

// Returns the parser it was given, so callers can go on chaining their own options.
Parser & add_direct_node_arguments(Parser & p)
{
  return p.option({"--spin-time"}, "Spin time in seconds to wait for discovery (only applies "
           "when not using an already running daemon)", "", check::number())
         .flag({"-s", "--use-sim-time"}, "Enable ROS simulation time");
}
Parser & add_strategy_node_arguments(Parser & p)
{
  return add_direct_node_arguments(p)
         .flag({"--no-daemon"}, "Do not spawn nor use an already running daemon");
}

}  // namespace korva_ros2_cli
