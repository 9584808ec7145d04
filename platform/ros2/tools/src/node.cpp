// ros2 node: the nodes of the graph.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "tool.hpp"

namespace korva_ros2_cli
{
namespace
{

int node_list(Tool & tool, const Args & args)
{
  tool.settle();
  auto names = tool.node()->get_node_names();
  std::sort(names.begin(), names.end());
  // unique drops neighbours only, so it depends on the sort. Nodes that share a full name are thus
  // listed, and counted, once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!args.flag("all")) {
    // Hiding is judged by the last part: "/ns/_a" is tested as "_a". Since this runs before the
    // count, --count-nodes leaves hidden nodes out too, unless --all is given.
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
  // Avoids a double slash for the root namespace: "/" and "a" give "/a", "/ns" and "a" give
  // "/ns/a". An empty namespace counts as root.
  return ns + (!ns.empty() && ns.back() == '/' ? "" : "/") + name;
}

int node_info(Tool & tool, const Args & args)
{
  // The name is used as typed and compared with full names, so it needs its leading slash; the
  // param verbs pass theirs through absolute() instead.
  const std::string name = args.get("node_name");
  tool.wait_for_node(name);
  const auto nodes = tool.node()->get_node_names();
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
    const std::string & t = e.dds_topic;
    // ROS topics carry the DDS prefix "rt". Cutting two characters keeps the slash: "rt/chatter"
    // becomes "/chatter". Endpoints whose type ros_type returns as empty are left out.
    if (t.compare(0, 3, "rt/") == 0) {
      const std::string type = ros_type(e.dds_type);
      if (!type.empty()) {
        (e.writer ? pubs : subs)[t.substr(2)].insert(type);
      }
    } else if (t.compare(0, 3, "rq/") == 0 && t.size() > 10 &&
      t.compare(t.size() - 7, 7, "Request") == 0)
    {
      // Services are recognised by their request topic: its writer is the client and its reader
      // the server. "rq/add_two_intsRequest" has 22 characters, so 13 are taken from position 2,
      // giving "/add_two_ints". A length above 10 ensures a name between prefix and suffix.
      const std::string type = ros_type(e.dds_type, "_Request_");
      if (!type.empty()) {
        (e.writer ? clients : servers)[t.substr(2, t.size() - 9)].insert(type);
      }
    }
  }
  auto block = [include_hidden](const char * title,
      const std::map<std::string, std::set<std::string>> & items) {
      std::cout << "  " << title << ":\n";
      std::string lines;
      for (const auto & kv : items) {
        if (!include_hidden && hidden(kv.first)) {
          continue;
        }
        // The line break goes before an entry, not after it, so the final "\n" ends the block
        // without adding a blank line when there are entries.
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

}  // namespace

void add_node_commands(Parser & root)
{
  Parser & node = root.command("node", "Various node related sub-commands");
  add_strategy_node_arguments(node.command("info", "Output information about a node"))
  .positional("node_name", "Node name to request information")
  .flag({"--include-hidden"}, "Display hidden topics, services, and actions as well");
  add_strategy_node_arguments(node.command("list", "Output a list of available nodes"))
  .flag({"-a", "--all"}, "Display all nodes even hidden ones")
  .flag({"-c", "--count-nodes"}, "Only display the number of nodes discovered");
}

// Only "list" is tested, because add_node_commands registers just two verbs. main has already made
// sure that path[1] exists.
int run_node(Tool & tool, const Args & args)
{
  return args.path[1] == "list" ? node_list(tool, args) : node_info(tool, args);
}

}  // namespace korva_ros2_cli
