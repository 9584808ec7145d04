/*
 * Finds the introspection data of a message or service type at run time, from its name. The name
 * is split and checked, the package's typesupport library is opened, and a getter found by its
 * symbol name is called for the handle. members_of then reads the member table out of the handle,
 * and DynamicMessage uses that table to build and tear down a message whose C++ type is unknown at
 * compile time. Library handles are kept in a shared cache and not closed here, so the tables
 * inside them stay usable. Bad names and failed lookups are thrown as std::runtime_error.
 */
#include <korva_ros2_tools/introspection.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace korva_ros2_tools
{

namespace
{

struct TypeName
{
  std::string package, kind, name;
};

// Accepts the short form as well as the full one: with kind "msg", "std_msgs/String" becomes
// "std_msgs/msg/String". Package and name go into a file name and a symbol, hence the limit to
// letters, digits and underscores.
TypeName split(const std::string & type, const char * kind)
{
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = type.find('/', start);
    parts.push_back(type.substr(start, slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  if (parts.size() == 2) {
    parts.insert(parts.begin() + 1, kind);
  }
  auto valid = [](const std::string & s) {
      if (s.empty()) {
        return false;
      }
      for (char c : s) {
        // isalnum is undefined for negative values, which a plain char may hold.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
          return false;
        }
      }
      return true;
    };
  // The size test has to stay first, since the others index into parts.
  if (parts.size() != 3 || parts[1] != kind || !valid(parts[0]) || !valid(parts[2])) {
    throw std::runtime_error("The passed " + std::string(
              std::strcmp(kind, "srv") == 0 ? "service" : "message") +
            " type is invalid: " + type);
  }
  return {parts[0], parts[1], parts[2]};
}

void * open_package(const std::string & package, const std::string & dir)
{
  static std::mutex mutex;
  static std::map<std::string, void *> opened;
  // The lock covers both lookup and dlopen, so two threads cannot open and record the same path at
  // once.
  std::lock_guard<std::mutex> lock(mutex);
  const std::string path = dir + "/lib" + package + "__rosidl_typesupport_introspection_cpp.so";
  auto it = opened.find(path);
  if (it != opened.end()) {
    return it->second;
  }
  // RTLD_NOW makes unresolved symbols fail here and not in a later call; RTLD_LOCAL keeps the
  // library's symbols out of later libraries' lookups. A failure is not recorded, so the next
  // request tries again.
  void * handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    throw std::runtime_error("The interface package '" + package + "' could not be loaded");
  }
  opened[path] = handle;
  return handle;
}

void * find_symbol(const TypeName & t, const std::string & dir, const char * getter)
{
  void * lib = open_package(t.package, dir);
  // For std_msgs/msg/String the symbol ends in "__std_msgs__msg__String", after the getter's name.
  const std::string symbol = std::string("rosidl_typesupport_introspection_cpp__") + getter +
    "__" + t.package + "__" + t.kind + "__" + t.name;
  void * fn = dlsym(lib, symbol.c_str());
  if (!fn) {
    throw std::runtime_error(
            "The interface type '" + t.package + "/" + t.kind + "/" + t.name + "' is unknown");
  }
  return fn;
}

}  // namespace

std::string default_library_dir()
{
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    return "lib";
  }
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/')) + "/../lib";
}

const rosidl_message_type_support_t * load_message_type(
  const std::string & type, const std::string & library_dir)
{
  using Getter = const rosidl_message_type_support_t * (*)();
  // dlsym knows no types: the cast is right only while Getter matches the signature of the
  // function named here.
  auto fn = reinterpret_cast<Getter>(
    find_symbol(split(type, "msg"), library_dir, "get_message_type_support_handle"));
  return fn();
}

const rosidl_service_type_support_t * load_service_type(
  const std::string & type, const std::string & library_dir)
{
  using Getter = const rosidl_service_type_support_t * (*)();
  auto fn = reinterpret_cast<Getter>(
    find_symbol(split(type, "srv"), library_dir, "get_service_type_support_handle"));
  return fn();
}

const MessageMembers * members_of(const rosidl_message_type_support_t * ts)
{
  // data is untyped; the cast holds for handles from the introspection typesupport, which
  // load_message_type returns.
  return static_cast<const MessageMembers *>(ts->data);
}

const ServiceMembers * members_of(const rosidl_service_type_support_t * ts)
{
  return static_cast<const ServiceMembers *>(ts->data);
}

std::string type_name_of(const MessageMembers * members)
{
  std::string ns = members->message_namespace_;
  size_t pos;
  // "std_msgs::msg" becomes "std_msgs/msg", so the result has the form that load_message_type
  // accepts.
  while ((pos = ns.find("::")) != std::string::npos) {
    ns.replace(pos, 2, "/");
  }
  return ns + "/" + members->message_name_;
}

// The storage is raw bytes until init_function constructs the message in it. members is kept as a
// pointer and must outlive this object.
DynamicMessage::DynamicMessage(const MessageMembers * members)
: members_(members), storage_(new unsigned char[members->size_of_ + alignof(std::max_align_t)])
{
  // new[] of unsigned char is aligned for any fundamental type already.
  members_->init_function(storage_.get(), rosidl_runtime_cpp::MessageInitialization::ALL);
}

// The message is finalized while its bytes still exist; storage_ is released after this body.
DynamicMessage::~DynamicMessage() {members_->fini_function(storage_.get());}

}  // namespace korva_ros2_tools
