/*
 * Turns a library and a class name into a running node and keeps it under a numeric id until it is
 * unloaded. Calls from this process enter through load, service requests through load_installed,
 * and both end in load_path, which opens the library, finds the factory, builds the node, stores
 * it and hands it to the executor. mutex_ guards the id counter and both maps, but is not held
 * while a component's constructor runs. Failures travel as exceptions, which on_load_node turns
 * into an error response.
 */
#include <rclcpp_components/component_manager.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <rclcpp_components/register_node_macro.hpp>

namespace rclcpp_components
{

namespace
{
// The lib folder beside the executable's own folder: /opt/k/bin/container gives /opt/k/bin/../lib.
// If the link cannot be read, it falls back to "lib" in the working directory.
std::string library_dir()
{
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    return "lib";
  }
  // readlink writes no terminating NUL, so the string is built from the returned length.
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/')) + "/../lib";
}

// Letters, digits, '_' and '-' only, and not empty. With neither '/' nor '.' allowed, a name
// cannot change the folder it is put into.
bool plain_name(const std::string & s)
{
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
      return false;
    }
  }
  return !s.empty();
}

// Resolves links and ".."; an empty result means the path could not be resolved, for instance
// because the file does not exist.
std::string real_path(const std::string & path)
{
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// What a LoadNode request may load: the component library a package installed with the system,
// lib<package>.so in our own library folder, and nothing a link there leads to elsewhere. Whoever
// can reach the service must not decide which code the board runs.
std::string installed_library(const std::string & package)
{
  // plain_name would refuse a slash too; testing it first gives paths their own message.
  if (package.find('/') != std::string::npos) {
    throw std::runtime_error(
            "Refused to load '" + package + "': components are loaded by package name from the "
            "installed library folder, not by path");
  }
  if (!plain_name(package)) {
    throw std::runtime_error("Invalid library name: " + package);
  }
  const std::string dir = real_path(library_dir());
  const std::string path = library_dir() + "/lib" + package + ".so";
  const std::string library = real_path(path);
  if (dir.empty() || library.empty()) {
    throw std::runtime_error("No component library installed for package '" + package + "'");
  }
  // Both sides are resolved, so this compares real locations. The added "/" keeps a sibling folder
  // from matching: with dir "/opt/lib", "/opt/library/libx.so" starts with "/opt/libr", not
  // "/opt/lib/".
  if (library.compare(0, dir.size() + 1, dir + "/") != 0) {
    throw std::runtime_error(
            "Refused to load '" + package + "': " + path + " leads out of the installed library "
            "folder");
  }
  return library;
}
}  // namespace

ComponentManager::ComponentManager(
  std::weak_ptr<rclcpp::Executor> executor, std::string node_name,
  const rclcpp::NodeOptions & node_options)
: rclcpp::Node(std::move(node_name), node_options), executor_(std::move(executor))
{
  using namespace composition_interfaces::srv;
  load_service_ = create_service<LoadNode>(
    "~/_container/load_node",
    [this](const std::shared_ptr<LoadNode::Request> req, std::shared_ptr<LoadNode::Response> res) {
      on_load_node(req, res);
    });
  unload_service_ = create_service<UnloadNode>(
    "~/_container/unload_node",
    [this](const std::shared_ptr<UnloadNode::Request> req,
    std::shared_ptr<UnloadNode::Response> res) {
      // Declared outside the locked block so that, if this is the last reference, the node is
      // destroyed after mutex_ is released.
      NodeInstanceWrapper gone;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = nodes_.find(req->unique_id);
        if (it == nodes_.end()) {
          res->success = false;
          res->error_message = "No node found with unique_id: " + std::to_string(req->unique_id);
          return;
        }
        gone = it->second;
        nodes_.erase(it);
      }
      // The executor is held weakly, so the manager does not prolong its life; if it is gone there
      // is nothing to remove the node from.
      if (auto exec = executor_.lock()) {
        exec->remove_node(gone.get_node());
      }
      res->success = true;
    });
  list_service_ = create_service<ListNodes>(
    "~/_container/list_nodes",
    [this](const std::shared_ptr<ListNodes::Request>, std::shared_ptr<ListNodes::Response> res) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto & kv : nodes_) {
        res->unique_ids.push_back(kv.first);
        res->full_node_names.push_back(kv.second.get_node()->get_fully_qualified_name());
      }
    });
}

ComponentManager::~ComponentManager()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.clear();
  }
  // Libraries stay loaded: code of theirs may still be referenced (vtables, statics).
}

// A bare name such as "foo" becomes lib/libfoo.so next to our executable's folder; anything with a
// slash goes to dlopen as given.
uint64_t ComponentManager::load(
  const std::string & library, const std::string & class_name, const rclcpp::NodeOptions & options)
{
  std::string path = library;
  if (library.find('/') == std::string::npos) {
    if (!plain_name(library)) {
      throw std::runtime_error("Invalid library name: " + library);
    }
    path = library_dir() + "/lib" + library + ".so";
  }
  return load_path(path, class_name, options);
}

uint64_t ComponentManager::load_installed(
  const std::string & package, const std::string & class_name, const rclcpp::NodeOptions & options)
{
  return load_path(installed_library(package), class_name, options);
}

uint64_t ComponentManager::load_path(
  const std::string & path, const std::string & class_name, const rclcpp::NodeOptions & options)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed by the path text, so a second component from the same path skips dlopen. The entry
    // stays even if the class is not found below.
    if (!libraries_.count(path)) {
      // The library's static registrars run inside this call, so its classes are in the registry
      // when it returns. RTLD_NOW makes unresolved symbols fail here, not in a later call.
      void * handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        throw std::runtime_error("Failed to load library: " + std::string(dlerror()));
      }
      libraries_[path] = handle;
    }
  }
  auto factory = find_node_factory(class_name);
  if (!factory) {
    throw std::runtime_error("Failed to find class with the requested plugin name.");
  }
  NodeInstanceWrapper instance;
  try {
    instance = factory->create_node_instance(options);
  } catch (const std::exception & e) {
    throw std::runtime_error(
            "Component constructor threw an exception: " + std::string(e.what()));
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is taken only after construction has succeeded, so a failed load uses none up.
    id = next_id_++;
    nodes_[id] = instance;
  }
  if (auto exec = executor_.lock()) {
    exec->add_node(instance.get_node());
  }
  return id;
}

// Null for an unknown id. The returned pointer keeps the node alive even if it is unloaded
// meanwhile.
rclcpp::Node::SharedPtr ComponentManager::get_node(uint64_t unique_id) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(unique_id);
  return it == nodes_.end() ? nullptr : it->second.get_node();
}

void ComponentManager::on_load_node(
  const std::shared_ptr<composition_interfaces::srv::LoadNode::Request> req,
  std::shared_ptr<composition_interfaces::srv::LoadNode::Response> res)
{
  try {
    // The request's own rules come first: the first matching rule wins.
    std::vector<std::string> args{"--ros-args"};
    // A request with the rule "__node:=a" and node_name "b" therefore names the node "a".
    for (const auto & rule : req->remap_rules) {
      args.insert(args.end(), {"-r", rule});
    }
    if (!req->node_name.empty()) {
      args.insert(args.end(), {"-r", "__node:=" + req->node_name});
    }
    if (!req->node_namespace.empty()) {
      args.insert(args.end(), {"-r", "__ns:=" + req->node_namespace});
    }
    std::vector<rclcpp::Parameter> parameters;
    for (const auto & p : req->parameters) {
      parameters.push_back(rclcpp::Parameter::from_parameter_msg(p));
    }
    // Global arguments are off so that the container's own command line, such as a __node rule,
    // does not rename the loaded node too.
    const uint64_t id = load_installed(
      req->package_name, req->plugin_name,
      rclcpp::NodeOptions().use_global_arguments(false).arguments(args)
      .parameter_overrides(parameters));
    res->success = true;
    res->unique_id = id;
    res->full_node_name = get_node(id)->get_fully_qualified_name();
  } catch (const std::exception & e) {
    res->success = false;
    res->error_message = e.what();
  }
}

}  // namespace rclcpp_components
