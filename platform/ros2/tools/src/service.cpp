// ros2 service: services, and calling them.
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <korva_ros2_tools/yaml_message.hpp>
#include <rclcpp/detail/service_endpoints.hpp>

#include "tool.hpp"

using korva_ros2_tools::DynamicMessage;

namespace korva_ros2_cli
{
namespace
{

// Queries the node anew on each call, so a caller that polls sees services as discovery finds
// them. Names that hidden() matches are dropped unless --include-hidden-services is set:
// /talker/_x goes, /talker/x stays.
std::map<std::string, std::vector<std::string>> visible_services(Tool & tool, const Args & args)
{
  auto services = tool.node()->get_service_names_and_types();
  // The header has no increment: erase() already returns the element after the removed one, so a
  // further step would skip a name or run past the end.
  for (auto it = services.begin(); it != services.end(); ) {
    it = !args.flag("include_hidden_services") && hidden(it->first) ? services.erase(it) :
      std::next(it);
  }
  return services;
}

int service_list(Tool & tool, const Args & args)
{
  tool.settle();
  auto services = visible_services(tool, args);
  // The count is taken after the hidden names are dropped, and it takes precedence over
  // --show-types.
  if (args.flag("count_services")) {
    std::cout << services.size() << "\n";
    return 0;
  }
  print_names_and_types(services, args.flag("show_types"));
  return 0;
}

// As ros2cli: found once seen, missing only once the graph has settled; status 1 without a word.
int service_type(Tool & tool, const Args & args)
{
  const std::string name = args.get("service_name");
  // The predicate uses the filtered list, so a hidden service asked for without the flag is waited
  // for until the graph settles and then ends in status 1, like one that does not exist.
  tool.wait_until([&] {return visible_services(tool, args).count(name) > 0;});
  const auto services = visible_services(tool, args);
  auto it = services.find(name);
  if (it == services.end()) {
    return 1;
  }
  for (const auto & t : it->second) {
    std::cout << t << "\n";
  }
  return 0;
}

int service_call(Tool & tool, const Args & args)
{
  const bool repeat = args.has("rate");
  const double rate = args.number("rate", 0);
  // Written as a negated comparison so that NaN is refused along with zero and negative rates; the
  // period below divides by this value.
  if (repeat && !(rate > 0)) {
    throw Failure("rate must be greater than zero");
  }
  const std::string name = absolute(args.get("service_name"));
  const std::string type = args.get("service_type");
  const rosidl_service_type_support_t * ts = nullptr;
  try {
    ts = korva_ros2_tools::load_service_type(type);
  } catch (const std::runtime_error &) {
    // A message type where a service belongs is named as such, as ros2cli does.
    const size_t slash = type.find('/');
    // For std_msgs/msg/String the first slash is at 8, and the five characters from there are
    // "/msg/". The type is then loaded as a message, so a misspelt message type still gets the
    // plain "invalid" text.
    if (slash != std::string::npos && type.compare(slash, 5, "/msg/") == 0) {
      try {
        korva_ros2_tools::load_message_type(type);
      } catch (const std::runtime_error &) {
        throw Failure("The passed service type is invalid");
      }
      throw Failure("The passed type is not a service");
    }
    throw Failure("The passed service type is invalid");
  }
  // The introspection data describes both halves of the service; the request and response buffers
  // below are laid out from it.
  const auto * srv = korva_ros2_tools::members_of(ts);
  rclcpp::detail::ServiceEndpoints client(
    tool.node()->get_context(), name, ts, rmw_qos_profile_services_default, false);
  DynamicMessage request(srv->request_members_);
  korva_ros2_tools::GivenFloats given;
  korva_ros2_tools::yaml_to_message(srv->request_members_, args.get("values", "{}"),
    request.data(), &given);
  // As ros2cli: said at once, and once, if the server is not there yet.
  if (!client.server_ready()) {
    std::cout << "waiting for service to become available..." << std::endl;
  }
  while (!client.server_ready()) {
    // There is no time limit on the wait for a server. A signal is the way out, and it gives
    // status 1 because no call was made.
    if (g_stop) {
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  DynamicMessage response(srv->response_members_);
  // A rate of 4 gives 0.25 s. The cast is needed because a floating-point duration does not
  // convert implicitly to the clock's integer ticks.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(repeat ? 1.0 / rate : 0.0));
  while (!g_stop) {
    std::cout << "requester: making request: "
              << korva_ros2_tools::message_to_repr(srv->request_members_, request.data(), &given) << "\n"
              << std::endl;
    // Taken before the request goes out, so the time spent waiting for the answer counts towards
    // the period instead of being added to it.
    const auto last_call = std::chrono::steady_clock::now();
    const int64_t seq = client.send_request(request.data());
    bool answered = false;
    while (!g_stop && !answered) {
      int64_t got = 0;
      bool ours = false;
      // A response counts when it is addressed to this client and carries the sequence number just
      // sent. Anything else that was taken is dropped, and the next poll overwrites the buffer.
      answered = client.take_response(response.data(), got, ours) && ours && got == seq;
      if (!answered) {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!answered) {
      break;
    }
    std::cout << "response:\n"
              << korva_ros2_tools::message_to_repr(srv->response_members_, response.data())
              << "\n" << std::endl;
    if (!repeat) {
      return 0;
    }
    // -r: the next call one period after this one was made.
    while (!g_stop && std::chrono::steady_clock::now() < last_call + period) {
      // Sleeps in slices of at most 50 ms so that a signal is noticed soon even at a low rate. If
      // the answer took longer than the period, the next call follows at once, and missed periods
      // are not made up.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          last_call + period - std::chrono::steady_clock::now(), 50ms));
    }
  }
  // Reached when a signal ends the loop, also with --rate after successful calls; status 0 comes
  // from a single answered call.
  return 1;
}

}  // namespace

void add_service_commands(Parser & root)
{
  Parser & service = root.command("service", "Various service related sub-commands");
  service.flag({"--include-hidden-services"}, "Consider hidden services as well");
  service.command("call", "Call a service")
  .positional("service_name", "Name of the ROS service to call to (e.g. '/add_two_ints')")
  .positional("service_type", "Type of the ROS service (e.g. 'std_srvs/srv/Empty')")
  .positional("values", "Values to fill the service request with in YAML format "
    "(e.g. '{a: 1, b: 2}'), otherwise the service request will be published with default "
    "values", "?")
  .option({"-r", "--rate"}, "Repeat the call at a specific rate in Hz", "N", check::number());
  // The helper returns the parser it was given, which lets the verb's own flags be chained on.
  add_strategy_node_arguments(service.command("list", "Output a list of available services"))
  .flag({"-t", "--show-types"}, "Additionally show the service type")
  .flag({"-c", "--count-services"}, "Only display the number of services discovered")
  // Repeated from the command, as ros2cli does, so that it may follow the verb.
  .flag({"--include-hidden-services"}, "Consider hidden services as well");
  service.command("type", "Output a service's type")
  .positional("service_name", "Name of the ROS service to get type (e.g. "
    "'/talker/list_parameters')");
}

int run_service(Tool & tool, const Args & args)
{
  // The verb is the second element of the command path. What is neither "type" nor "list" goes to
  // service_call, so a verb added to the parser needs its own branch here.
  const std::string & verb = args.path[1];
    if (verb == "type") {return service_type(tool, args);}
    return verb == "list" ? service_list(tool, args) : service_call(tool, args);
}

}  // namespace korva_ros2_cli
