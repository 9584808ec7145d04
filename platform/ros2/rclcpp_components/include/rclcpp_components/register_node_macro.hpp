// RCLCPP_COMPONENTS_REGISTER_NODE(ns::Class): makes the class loadable from its shared
// library by the name "ns::Class". Put it in one source file of the component library.
#ifndef RCLCPP_COMPONENTS__REGISTER_NODE_MACRO_HPP_
#define RCLCPP_COMPONENTS__REGISTER_NODE_MACRO_HPP_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp_components/node_factory.hpp>

namespace rclcpp_components
{

using FactoryMaker = std::function<std::shared_ptr<NodeFactory>()>;

// Registered classes, in registration order; libraries register when they are loaded.
void register_node_factory(const std::string & class_name, FactoryMaker maker);
std::shared_ptr<NodeFactory> find_node_factory(const std::string & class_name);
std::vector<std::string> registered_node_classes();

namespace detail
{
struct Registrar
{
  Registrar(const char * class_name, FactoryMaker maker)
  {
    register_node_factory(class_name, std::move(maker));
  }
};
}  // namespace detail

}  // namespace rclcpp_components

#define RCLCPP_COMPONENTS_CONCAT_INNER_(a, b) a ## b
#define RCLCPP_COMPONENTS_CONCAT_(a, b) RCLCPP_COMPONENTS_CONCAT_INNER_(a, b)

#define RCLCPP_COMPONENTS_REGISTER_NODE(NodeClass) \
  namespace \
  { \
  const ::rclcpp_components::detail::Registrar RCLCPP_COMPONENTS_CONCAT_( \
    rclcpp_components_registrar_, __LINE__)( \
    #NodeClass, [] { \
      return std::make_shared<::rclcpp_components::NodeFactoryTemplate<NodeClass>>(); \
    }); \
  }

#endif  // RCLCPP_COMPONENTS__REGISTER_NODE_MACRO_HPP_
