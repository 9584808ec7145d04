// Loads component libraries into this process and keeps their nodes; serves
// "~/_container/load_node", "~/_container/unload_node" and "~/_container/list_nodes".
#ifndef RCLCPP_COMPONENTS__COMPONENT_MANAGER_HPP_
#define RCLCPP_COMPONENTS__COMPONENT_MANAGER_HPP_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <composition_interfaces/srv/list_nodes.hpp>
#include <composition_interfaces/srv/load_node.hpp>
#include <composition_interfaces/srv/unload_node.hpp>
#include <rclcpp/executor.hpp>
#include <rclcpp/node.hpp>
#include <rclcpp_components/node_factory.hpp>

namespace rclcpp_components
{

class ComponentManager : public rclcpp::Node
{
public:
  ComponentManager(
    std::weak_ptr<rclcpp::Executor> executor, std::string node_name = "ComponentManager",
    const rclcpp::NodeOptions & node_options = rclcpp::NodeOptions());
  ~ComponentManager() override;

  // library: a path, or a name looked up as lib<name>.so beside our own libraries (the
  // container's command line). Returns the node's unique id; throws std::runtime_error with a
  // readable reason.
  uint64_t load(
    const std::string & library, const std::string & class_name,
    const rclcpp::NodeOptions & options = rclcpp::NodeOptions());
  // What ~/_container/load_node loads: only lib<package>.so of the installed library folder
  // (never a path, nor a link leading out of that folder).
  uint64_t load_installed(
    const std::string & package, const std::string & class_name,
    const rclcpp::NodeOptions & options = rclcpp::NodeOptions());
  rclcpp::Node::SharedPtr get_node(uint64_t unique_id) const;

private:
  uint64_t load_path(
    const std::string & path, const std::string & class_name, const rclcpp::NodeOptions & options);
  void on_load_node(
    const std::shared_ptr<composition_interfaces::srv::LoadNode::Request> request,
    std::shared_ptr<composition_interfaces::srv::LoadNode::Response> response);

  std::weak_ptr<rclcpp::Executor> executor_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, NodeInstanceWrapper> nodes_;
  std::map<std::string, void *> libraries_;
  rclcpp::Service<composition_interfaces::srv::LoadNode>::SharedPtr load_service_;
  rclcpp::Service<composition_interfaces::srv::UnloadNode>::SharedPtr unload_service_;
  rclcpp::Service<composition_interfaces::srv::ListNodes>::SharedPtr list_service_;
};

}  // namespace rclcpp_components

#endif  // RCLCPP_COMPONENTS__COMPONENT_MANAGER_HPP_
