// rclcpp::Service: answers requests of one service type, on the executor's thread (or, in a
// callback group that opted in, on the DDS thread while the executor sleeps).
#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/service_endpoints.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/waitable.hpp"
#include "rmw/request_id.h"
#include "rosidl_typesupport_introspection_cpp/service_type_support_decl.hpp"

namespace rclcpp
{

// Ties the service's DDS endpoints to the executor. The endpoints receive this waitable's ready
// hook, and announces_ready() is true, so executors queue the service when work arrives instead of
// polling is_ready() each round.
class ServiceBase : public Waitable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServiceBase)

  ServiceBase(
    Context::SharedPtr context, const std::string & service_name,
    const rosidl_service_type_support_t * type_support, const rmw_qos_profile_t & qos,
    detail::ServiceEndpoints::MakeMessage make_request)
  : endpoints_(std::move(context), service_name, type_support, qos, true, ready_hook(),
      make_request) {}

  const char * get_service_name() const {return endpoints_.service_name().c_str();}
  bool is_ready() override {return endpoints_.has_data();}
  bool announces_ready() const override {return true;}

  // --- internal ---
  detail::ServiceEndpoints & endpoints() {return endpoints_;}
  // Its callback group opted in: self is this entity, slot its node's link to its executor.
  void deliver_on_middleware_thread(
    std::weak_ptr<Waitable> self, std::shared_ptr<detail::GateSlot> slot)
  {
    endpoints_.deliver_on_middleware_thread(std::move(self), std::move(slot));
  }

protected:
  // Built after the Waitable base, so ready_hook() already returns a live hook when the
  // constructor passes it in.
  detail::ServiceEndpoints endpoints_;
};

// Adds the typed half: it creates requests and responses of ServiceT and calls the user's
// callback, while the base and its endpoints handle messages as untyped pointers.
template<typename ServiceT>
class Service : public ServiceBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Service)

  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using CallbackType = std::function<void (const SharedRequest, SharedResponse)>;
  using CallbackWithHeaderType =
    std::function<void (const std::shared_ptr<rmw_request_id_t>, const SharedRequest,
      SharedResponse)>;

  // The callback's signature is inspected at compile time and the callback is stored in the one
  // matching member; execute() later picks the call form by looking at which member is set.
  template<typename CallbackT>
  Service(
    Context::SharedPtr context, const std::string & service_name, CallbackT && callback,
    const rmw_qos_profile_t & qos)
  : ServiceBase(
      std::move(context), service_name,
      rosidl_typesupport_introspection_cpp::get_service_type_support_handle<ServiceT>(), qos,
      &make_request)
  {
    using C = std::decay_t<CallbackT>;
    // The header form is tested first, so a callable that accepts both argument lists is given the
    // request header.
    if constexpr (std::is_invocable_v<C &, std::shared_ptr<rmw_request_id_t>, SharedRequest,
      SharedResponse>)
    {
      with_header_ = std::forward<CallbackT>(callback);
    } else {
      static_assert(
        std::is_invocable_v<C &, SharedRequest, SharedResponse>,
        "service callback must take (request, response) or (header, request, response)");
      plain_ = std::forward<CallbackT>(callback);
    }
  }

  // Handles at most one request: take it, run the callback, send the reply under the same header.
  // Replies held back earlier are offered first, even when there turns out to be no new request.
  void execute() override
  {
    endpoints_.send_held_responses();
    auto header = std::make_shared<rmw_request_id_t>();
    // The cast back is valid because the endpoints create request messages through make_request(),
    // which makes a Request.
    auto request = std::static_pointer_cast<Request>(endpoints_.take_request(*header));
    if (!request) {
      return;
    }
    auto response = std::make_shared<Response>();
    if (with_header_) {
      with_header_(header, request, response);
    } else {
      plain_(request, response);
    }
    endpoints_.send_response(*header, std::move(response));
  }

  // Here the caller keeps ownership of the response, so copy_response is passed along for the case
  // where the reply has to outlive this call. execute() instead moves its own shared pointer in.
  void send_response(rmw_request_id_t & header, Response & response)
  {
    endpoints_.send_response(header, &response, &copy_response);
  }

private:
  // The shared_ptr<void> still remembers how to delete a Request, so untyped code can hold and
  // drop it correctly.
  static std::shared_ptr<void> make_request() {return std::make_shared<Request>();}

  // A reply that must wait for its reader outlives the caller's.
  static std::shared_ptr<const void> copy_response(const void * response)
  {
    return std::make_shared<Response>(*static_cast<const Response *>(response));
  }

  CallbackType plain_;
  CallbackWithHeaderType with_header_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
