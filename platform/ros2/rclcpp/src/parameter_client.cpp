/*
 * Sends parameter requests to a node through six service clients and returns each reply as a
 * shared future. Each asynchronous call fills a request and pairs it with a convert lambda; when
 * the reply arrives, deliver converts it, resolves the promise and then runs the optional
 * callback. The synchronous client wraps an asynchronous one, and its spin_until_ready keeps the
 * node served, or waits while another executor serves it, until a caller's condition holds or time
 * runs out.
 */
#include "rclcpp/parameter_client.hpp"

#include <thread>

namespace rclcpp
{

using namespace rcl_interfaces;

namespace
{
// Resolves a client's reply into a value promise, running the user's callback after.
template<typename T, typename ResponseFuture, typename Convert>
void deliver(
  std::shared_ptr<std::promise<T>> promise, std::shared_future<T> future,
  std::function<void(std::shared_future<T>)> callback, ResponseFuture response, Convert convert)
{
  // The promise is resolved before the callback runs, so a callback that calls get() on its future
  // returns at once instead of blocking the thread that has to resolve it.
  promise->set_value(convert(*response.get()));
  if (callback) {
    callback(future);
  }
}
}  // namespace

AsyncParametersClient::AsyncParametersClient(
  rclcpp::Node::SharedPtr node, const std::string & remote_node_name,
  const rmw_qos_profile_t & qos)
: node_(std::move(node))
{
  // An empty name addresses the node itself. The constructor argument was already moved from, so
  // the name has to come from node_.
  remote_node_name_ = remote_node_name.empty() ? node_->get_fully_qualified_name() :
    remote_node_name;
  const std::string p = remote_node_name_ + "/";
  // The suffixes here and below must match the names ParameterService registers, or requests find
  // no server.
  get_parameters_client_ = node_->create_client<srv::GetParameters>(p + "get_parameters", qos);
  get_parameter_types_client_ =
    node_->create_client<srv::GetParameterTypes>(p + "get_parameter_types", qos);
  set_parameters_client_ = node_->create_client<srv::SetParameters>(p + "set_parameters", qos);
  set_parameters_atomically_client_ =
    node_->create_client<srv::SetParametersAtomically>(p + "set_parameters_atomically", qos);
  list_parameters_client_ = node_->create_client<srv::ListParameters>(p + "list_parameters", qos);
  describe_parameters_client_ =
    node_->create_client<srv::DescribeParameters>(p + "describe_parameters", qos);
}

// Has to be the last statement of a method, since it expands to several statements ending in a
// return, and it picks up the method's callback argument by name. T may hold no bare comma, which
// the preprocessor would take as an argument separator. The lambda shares ownership of the
// promise, which therefore outlives the method's return.
#define KORVA_PARAM_CALL(T, client, req, convert) \
  auto promise = std::make_shared<std::promise<T>>(); \
  std::shared_future<T> future = promise->get_future().share(); \
  client->async_send_request( \
    req, [promise, future, callback, convert](auto response) { \
      deliver<T>(promise, future, callback, response, convert); \
    }); \
  return future

std::shared_future<std::vector<Parameter>> AsyncParametersClient::get_parameters(
  const std::vector<std::string> & names,
  std::function<void(std::shared_future<std::vector<Parameter>>)> callback)
{
  auto req = std::make_shared<srv::GetParameters::Request>();
  req->names = names;
  // The names are captured by value because the reply is converted after this method has returned,
  // when the caller's vector may be gone.
  auto convert = [names](const srv::GetParameters::Response & res) {
      std::vector<Parameter> out;
      // Values carry no names and are matched by position, stopping at the shorter list.
      // ParameterService sends no values at all if one name cannot be answered, so asking for two
      // names may give an empty vector.
      for (size_t i = 0; i < res.values.size() && i < names.size(); ++i) {
        // The ParameterValue constructor throws on an unknown type code. Caught here, one such
        // value costs only itself; escaping, it would keep deliver from reaching set_value.
        try {
          out.emplace_back(names[i], ParameterValue(res.values[i]));
        } catch (const std::exception &) {
          out.emplace_back(names[i]);  // unknown type code from the peer
        }
      }
      return out;
    };
  KORVA_PARAM_CALL(std::vector<Parameter>, get_parameters_client_, req, convert);
}

std::shared_future<std::vector<ParameterType>> AsyncParametersClient::get_parameter_types(
  const std::vector<std::string> & names,
  std::function<void(std::shared_future<std::vector<ParameterType>>)> callback)
{
  auto req = std::make_shared<srv::GetParameterTypes::Request>();
  req->names = names;
  // The result is matched to names by position, and is empty when the server could not answer for
  // one of them.
  auto convert = [](const srv::GetParameterTypes::Response & res) {
      std::vector<ParameterType> out;
      for (auto t : res.types) {
        out.push_back(static_cast<ParameterType>(t));
      }
      return out;
    };
  KORVA_PARAM_CALL(std::vector<ParameterType>, get_parameter_types_client_, req, convert);
}

std::shared_future<std::vector<msg::ParameterDescriptor>>
AsyncParametersClient::describe_parameters(
  const std::vector<std::string> & names,
  std::function<void(std::shared_future<std::vector<msg::ParameterDescriptor>>)> callback)
{
  auto req = std::make_shared<srv::DescribeParameters::Request>();
  req->names = names;
  auto convert = [](const srv::DescribeParameters::Response & res) {return res.descriptors;};
  KORVA_PARAM_CALL(std::vector<msg::ParameterDescriptor>, describe_parameters_client_, req,
    convert);
}

std::shared_future<std::vector<msg::SetParametersResult>> AsyncParametersClient::set_parameters(
  const std::vector<Parameter> & parameters,
  std::function<void(std::shared_future<std::vector<msg::SetParametersResult>>)> callback)
{
  auto req = std::make_shared<srv::SetParameters::Request>();
  for (const auto & p : parameters) {
    req->parameters.push_back(p.to_parameter_msg());
  }
  // ParameterService sets the parameters one at a time and answers with one result for each, in
  // request order, so some may succeed while others fail.
  auto convert = [](const srv::SetParameters::Response & res) {return res.results;};
  KORVA_PARAM_CALL(std::vector<msg::SetParametersResult>, set_parameters_client_, req, convert);
}

std::shared_future<msg::SetParametersResult> AsyncParametersClient::set_parameters_atomically(
  const std::vector<Parameter> & parameters,
  std::function<void(std::shared_future<msg::SetParametersResult>)> callback)
{
  auto req = std::make_shared<srv::SetParametersAtomically::Request>();
  for (const auto & p : parameters) {
    req->parameters.push_back(p.to_parameter_msg());
  }
  // A single result covers the whole set, unlike set_parameters.
  auto convert = [](const srv::SetParametersAtomically::Response & res) {return res.result;};
  KORVA_PARAM_CALL(msg::SetParametersResult, set_parameters_atomically_client_, req, convert);
}

std::shared_future<msg::ListParametersResult> AsyncParametersClient::list_parameters(
  const std::vector<std::string> & prefixes, uint64_t depth,
  std::function<void(std::shared_future<msg::ListParametersResult>)> callback)
{
  auto req = std::make_shared<srv::ListParameters::Request>();
  req->prefixes = prefixes;
  req->depth = depth;
  auto convert = [](const srv::ListParameters::Response & res) {return res.result;};
  KORVA_PARAM_CALL(msg::ListParametersResult, list_parameters_client_, req, convert);
}

#undef KORVA_PARAM_CALL

bool AsyncParametersClient::service_is_ready() const
{
  return get_parameters_client_->service_is_ready() &&
         get_parameter_types_client_->service_is_ready() &&
         set_parameters_client_->service_is_ready() &&
         set_parameters_atomically_client_->service_is_ready() &&
         list_parameters_client_->service_is_ready() &&
         describe_parameters_client_->service_is_ready();
}

bool AsyncParametersClient::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout)
{
  // All six waits share this deadline: with a timeout of 1 s, if the first service takes 0.4 s to
  // appear, the other five have 0.6 s left between them.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto * client : std::initializer_list<ClientBase *>{
      get_parameters_client_.get(), get_parameter_types_client_.get(), set_parameters_client_.get(),
      set_parameters_atomically_client_.get(), list_parameters_client_.get(),
      describe_parameters_client_.get()})
  {
    // A negative wait means no limit, and stays so when the caller's timeout is negative.
    std::chrono::nanoseconds left(-1);
    if (timeout >= std::chrono::nanoseconds::zero()) {
      // Clamped at zero, because a deadline just passed would otherwise give a negative wait,
      // which means forever. With zero left, a service that is already up still passes.
      left = std::max(std::chrono::nanoseconds::zero(),
          std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now()));
    }
    if (!client->wait_for_service(left)) {
      return false;
    }
  }
  return true;
}

SyncParametersClient::SyncParametersClient(
  rclcpp::Node::SharedPtr node, const std::string & remote_node_name,
  const rmw_qos_profile_t & qos)
: node_(node), async_(std::make_shared<AsyncParametersClient>(node, remote_node_name, qos)) {}

bool SyncParametersClient::has_parameter(const std::string & parameter_name)
{
  auto result = list_parameters({parameter_name}, 1);
  // The name is used as a prefix, so the list may hold names below it. Only an exact match counts:
  // "camera" is not present merely because "camera.fps" is.
  return std::find(result.names.begin(), result.names.end(), parameter_name) != result.names.end();
}

// The condition receives the time it may block for, and is called repeatedly, even after it has
// returned true, so it must keep giving the same answer once met. A negative timeout waits until
// the context shuts down.
bool SyncParametersClient::spin_until_ready(
  const std::function<bool(std::chrono::nanoseconds)> & ready, std::chrono::nanoseconds timeout)
{
  const bool forever = timeout < std::chrono::nanoseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A node on no executor has nobody to process its replies, so a temporary one spins it here.
  if (!node_->get_associated_with_executor_atomic().load()) {
    rclcpp::ExecutorOptions options;
    options.context = node_->get_context();
    rclcpp::executors::SingleThreadedExecutor executor(options);
    executor.add_node(node_);
    while (rclcpp::ok(node_->get_context())) {
      // Tested before the deadline, so a reply already in counts even with a zero timeout.
      if (ready(std::chrono::nanoseconds::zero())) {
        break;
      }
      if (!forever && std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      // Each spin is capped so that the deadline and a shutdown are noticed. A quiet 120 ms
      // timeout is checked at about 0, 50, 100 and 150 ms, and ends at the last.
      executor.spin_once(std::chrono::milliseconds(50));
    }
    // Releases the node so that it can be added to another executor later.
    executor.remove_node(node_);
    // Asked again because the loop also ends on shutdown, possibly just after the last spin
    // brought the reply.
    return ready(std::chrono::nanoseconds::zero());
  }
  // Another executor delivers the reply.
  while (rclcpp::ok(node_->get_context())) {
    // The condition itself does the waiting here, before the deadline is looked at, so even a zero
    // timeout may take up to 50 ms.
    if (ready(std::chrono::milliseconds(50))) {
      return true;
    }
    if (!forever && std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return false;
}

}  // namespace rclcpp
