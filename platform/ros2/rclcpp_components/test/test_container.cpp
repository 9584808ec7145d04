// The container loads a component library from its command line (a path or a name) and, through
// LoadNode, only an installed component by its package name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <composition_interfaces/srv/load_node.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32.hpp>

using namespace std::chrono_literals;

namespace
{
// Runs the container as a child process with this process's environment, and returns its pid. The
// tests call it before rclcpp::init, so the fork happens before the parent starts its middleware.
pid_t start_container(const std::vector<std::string> & args)
{
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>(KORVA_CONTAINER)};
    for (const auto & a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    // execv needs a null pointer to mark the end of the arguments.
    argv.push_back(nullptr);
    execv(KORVA_CONTAINER, argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers copied from the
    // test process.
    _exit(127);
  }
  return pid;
}

// SIGKILL cannot be caught, so the container ends without its own shutdown; waitpid then reaps it,
// leaving no zombie behind.
void stop(pid_t pid)
{
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Spins the node until a nonzero value arrives and returns it, or returns 0 once the timeout has
// passed. This works because Talker counts from 1.
int received_within(
  rclcpp::Node::SharedPtr node, std::chrono::seconds timeout,
  const std::string & topic = "component_chatter")
{
  // Declared before the subscription, whose callback refers to it, so it is destroyed after the
  // subscription.
  std::atomic<int> last{0};
  auto sub = node->create_subscription<std_msgs::msg::Int32>(
    topic, 10, [&last](const std_msgs::msg::Int32 & m) {last = m.data;});
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (last == 0 && std::chrono::steady_clock::now() < end) {
    rclcpp::spin_some(node);
    std::this_thread::sleep_for(10ms);
  }
  return last;
}
}  // namespace

TEST(ComponentContainer, LoadsFromCommandLineAndPublishes)
{
  pid_t pid = start_container({KORVA_COMPONENT_LIB, "korva_test::Talker"});
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("observer");
  EXPECT_GT(received_within(node, 10s), 0);
  stop(pid);
  rclcpp::shutdown();
}

TEST(ComponentContainer, LoadNodeService)
{
  // No components on the command line: the container starts with only its manager, whose default
  // node name gives the service path used below.
  pid_t pid = start_container({});
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("launcher");
  auto client = node->create_client<composition_interfaces::srv::LoadNode>(
    "/ComponentManager/_container/load_node");
  ASSERT_TRUE(client->wait_for_service(10s));

  auto bad = std::make_shared<composition_interfaces::srv::LoadNode::Request>();
  bad->package_name = "korva_test_component";
  // The library exists and opens, but registers no such class, so the failure comes from the
  // factory lookup, not from the library check.
  bad->plugin_name = "korva_test::Nobody";
  auto f = client->async_send_request(bad);
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, f, 5s), rclcpp::FutureReturnCode::SUCCESS);
  auto refused = f.get();
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->error_message, "Failed to find class with the requested plugin name.");

  // The request renames the node and remaps its topic.
  auto req = std::make_shared<composition_interfaces::srv::LoadNode::Request>();
  req->package_name = "korva_test_component";
  req->plugin_name = "korva_test::Talker";
  req->node_name = "renamed";
  req->node_namespace = "/x";
  // The component's relative topic name is replaced by an absolute one, so the namespace /x does
  // not appear in it.
  req->remap_rules = {"component_chatter:=/moved"};
  auto g = client->async_send_request(req);
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, g, 5s), rclcpp::FutureReturnCode::SUCCESS);
  auto loaded = g.get();
  EXPECT_TRUE(loaded->success) << loaded->error_message;
  EXPECT_EQ(loaded->full_node_name, "/x/renamed");
  // Still the first id, although a request failed before: load_path numbers a node only once it is
  // built.
  EXPECT_EQ(loaded->unique_id, 1u);
  EXPECT_GT(received_within(node, 10s, "/moved"), 0);

  // The rest of the request stays valid. Without ":=" the rule cannot be parsed, which surfaces
  // while the node is being constructed; load_path adds its prefix and on_load_node returns the
  // text.
  req->remap_rules = {"bad"};
  auto h = client->async_send_request(req);
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, h, 5s), rclcpp::FutureReturnCode::SUCCESS);
  auto refused_rule = h.get();
  EXPECT_FALSE(refused_rule->success);
  EXPECT_EQ(
    refused_rule->error_message,
    "Component constructor threw an exception: failed to parse arguments: Couldn't parse remap "
    "rule: '-r bad'. Error: Expected lexeme type (19) not found, search ended at index 3");
  stop(pid);
  rclcpp::shutdown();
}

// A request decides nothing about which code runs: a path, even to the installed library, and a
// library outside the installed folder are refused with the reason, and nothing is loaded.
TEST(ComponentContainer, LoadNodeRefusesLibrariesByPath)
{
  namespace fs = std::filesystem;
  // A writable array, because mkdtemp replaces the X's in place; tmpl then holds the folder's real
  // name.
  char tmpl[] = "/tmp/korva_component_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // A working component under the installed library's file name, so only its location can be the
  // reason for refusing it.
  const fs::path outside = fs::path(tmpl) / "libkorva_test_component.so";
  fs::copy_file(KORVA_COMPONENT_LIB, outside);

  pid_t pid = start_container({});
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("launcher");
  auto client = node->create_client<composition_interfaces::srv::LoadNode>(
    "/ComponentManager/_container/load_node");
  ASSERT_TRUE(client->wait_for_service(10s));
  const std::string by_path = "': components are loaded by package name from the installed "
    "library folder, not by path";
  // The first three contain a slash and stop at the path check, even the one naming the library
  // that loads by package name. "korva_no_such_component" is a valid name whose file cannot be
  // resolved, and the space in "korva test" fails the name check.
  const struct
  {
    std::string package;
    std::string reason;
  } cases[] = {
    {outside.string(), "Refused to load '" + outside.string() + by_path},
    {KORVA_COMPONENT_LIB, "Refused to load '" + std::string(KORVA_COMPONENT_LIB) + by_path},
    {"../tests/korva_test_component", "Refused to load '../tests/korva_test_component" + by_path},
    {"korva_no_such_component", "No component library installed for package "
      "'korva_no_such_component'"},
    {"korva test", "Invalid library name: korva test"},
  };
  for (const auto & c : cases) {
    auto req = std::make_shared<composition_interfaces::srv::LoadNode::Request>();
    req->package_name = c.package;
    // A class that the real library does register, so the refusal must come from the package name.
    req->plugin_name = "korva_test::Talker";
    auto f = client->async_send_request(req);
    ASSERT_EQ(rclcpp::spin_until_future_complete(node, f, 5s), rclcpp::FutureReturnCode::SUCCESS);
    auto res = f.get();
    EXPECT_FALSE(res->success) << c.package;
    EXPECT_EQ(res->error_message, c.reason);
  }
  // Waits the full 2 s when nothing arrives. A Talker loaded by mistake would publish every 20 ms
  // on this topic.
  EXPECT_EQ(received_within(node, 2s), 0);
  stop(pid);
  rclcpp::shutdown();
  fs::remove_all(tmpl);
}
