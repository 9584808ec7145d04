// component_container [<library> <class>]... [--ros-args ...]: loads the given components
// (and any asked for through ~/_container/load_node) and spins them.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp_components/component_manager.hpp>

int main(int argc, char ** argv)
{
  std::vector<std::string> own;
  // Collects only what precedes --ros-args; "a.so ns::A --ros-args -r x:=y" gives two entries.
  // rclcpp::init still gets the whole line.
  for (int i = 1; i < argc && std::string(argv[i]) != "--ros-args"; ++i) {
    own.push_back(argv[i]);
  }
  // A library without its class leaves an odd count and ends here, before rclcpp starts.
  if (own.size() % 2 != 0) {
    std::cerr << "usage: component_container [<library> <class>]... [--ros-args ...]\n";
    return 2;
  }
  rclcpp::init(argc, argv);
  auto executor = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
  auto manager = std::make_shared<rclcpp_components::ComponentManager>(executor);
  executor->add_node(manager);
  // Components load in command-line order before spinning starts; the first failure ends the
  // process with 1 instead of running a partial set.
  for (size_t i = 0; i < own.size(); i += 2) {
    try {
      manager->load(own[i], own[i + 1]);
    } catch (const std::exception & e) {
      std::cerr << "Failed to load component " << own[i + 1] << " from " << own[i] << ": "
                << e.what() << "\n";
      rclcpp::shutdown();
      return 1;
    }
  }
  executor->spin();
  rclcpp::shutdown();
  return 0;
}
