/*
 * Keeps the process-wide list of component classes: registrars append to it while libraries load,
 * and the manager then looks up a factory by class name. One mutex guards the list.
 */
#include <rclcpp_components/register_node_macro.hpp>

#include <mutex>
#include <utility>

namespace rclcpp_components
{

namespace
{
std::mutex & registry_mutex()
{
  // Built on first use, so registrars running during static initialization find it ready.
  static std::mutex m;
  return m;
}
std::vector<std::pair<std::string, FactoryMaker>> & registry()
{
  static std::vector<std::pair<std::string, FactoryMaker>> r;
  return r;
}
}  // namespace

void register_node_factory(const std::string & class_name, FactoryMaker maker)
{
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().emplace_back(class_name, std::move(maker));
}

std::shared_ptr<NodeFactory> find_node_factory(const std::string & class_name)
{
  std::lock_guard<std::mutex> lock(registry_mutex());
  // Searched from the end, so the latest registration of a duplicate name wins.
  for (auto it = registry().rbegin(); it != registry().rend(); ++it) {
    if (it->first == class_name) {
      // The maker runs under the lock and must not call the registry.
      return it->second();
    }
  }
  return nullptr;
}

std::vector<std::string> registered_node_classes()
{
  std::lock_guard<std::mutex> lock(registry_mutex());
  std::vector<std::string> out;
  for (const auto & kv : registry()) {
    out.push_back(kv.first);
  }
  return out;
}

}  // namespace rclcpp_components
