// How a component library hands out its nodes.
#ifndef RCLCPP_COMPONENTS__NODE_FACTORY_HPP_
#define RCLCPP_COMPONENTS__NODE_FACTORY_HPP_

#include <functional>
#include <memory>

#include <rclcpp/node.hpp>
#include <rclcpp/node_options.hpp>

namespace rclcpp_components
{

// Keeps a component instance alive and gives access to its node.
class NodeInstanceWrapper
{
public:
  // Needed because load_path and the unload handler declare an empty wrapper first and fill it
  // later, and because nodes_[id] default-constructs its entry.
  NodeInstanceWrapper() = default;
  NodeInstanceWrapper(std::shared_ptr<void> instance, rclcpp::Node::SharedPtr node)
  : instance_(std::move(instance)), node_(std::move(node)) {}

  const std::shared_ptr<void> get_node_instance() const {return instance_;}
  rclcpp::Node::SharedPtr get_node() const {return node_;}

private:
  // Type-erased, yet the shared_ptr still destroys the object as its real type.
  std::shared_ptr<void> instance_;
  rclcpp::Node::SharedPtr node_;
};

class NodeFactory
{
public:
  virtual ~NodeFactory() = default;
  virtual NodeInstanceWrapper create_node_instance(const rclcpp::NodeOptions & options) = 0;
};

// NodeT needs a constructor taking NodeOptions, and its shared_ptr must convert to
// rclcpp::Node::SharedPtr.
template<typename NodeT>
class NodeFactoryTemplate : public NodeFactory
{
public:
  NodeInstanceWrapper create_node_instance(const rclcpp::NodeOptions & options) override
  {
    auto node = std::make_shared<NodeT>(options);
    // Both pointers share one object and one reference count.
    return NodeInstanceWrapper(node, node);
  }
};

}  // namespace rclcpp_components

#endif  // RCLCPP_COMPONENTS__NODE_FACTORY_HPP_
