// ros2: look at and poke a running ROS 2 graph, with ROS 2's command-line verbs and output.
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tool.hpp"

using namespace korva_ros2_cli;

namespace
{

void on_signal(int sig)
{
  g_signal = sig;
  g_stop = true;
}

std::unique_ptr<Parser> make_parser()
{
  auto root = std::make_unique<Parser>("ros2", "ros2 is an extensible command-line tool for ROS 2.");
  add_interface_commands(*root);
  add_node_commands(*root);
  add_param_commands(*root);
  add_service_commands(*root);
  add_topic_commands(*root);
  return root;
}

int run_verb(const Args & args)
{
  const std::string command = args.path[0], verb = args.path[1];
  if (command == "interface") {
    return run_interface(args);
  }
  Tool tool(command == "topic" && verb == "pub" ? args.get("node_name") : "");
  // rclcpp::init installs its own handler; ours decides when the verbs stop.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  if (args.has("spin_time")) {
    tool.set_spin_time(args.number("spin_time", 0));
  }
  if (command == "node") {
    return run_node(tool, args);
  }
  if (command == "topic") {
    return run_topic(tool, args);
  }
  if (command == "service") {
    return run_service(tool, args);
  }
  return run_param(tool, args);
}

}  // namespace

int main(int argc, char ** argv)
{
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  const auto parser = make_parser();
  Args args;
  try {
    args = parser->parse(std::vector<std::string>(argv + 1, argv + argc));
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
      parser->at(args.path).error(e.what());
    } catch (const CliExit & exit) {
      std::cerr << exit.err;
      return exit.status;
    }
  } catch (const std::exception & e) {
    if (g_signal == SIGINT) {
      return 2;
    }
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 1;
}
