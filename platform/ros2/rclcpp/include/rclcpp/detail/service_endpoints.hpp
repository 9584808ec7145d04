// The DDS side of services and clients: one request topic and one reply topic, replies
// matched to requests through related_sample_identity the way rmw_fastrtps does it.
#ifndef RCLCPP__DETAIL__SERVICE_ENDPOINTS_HPP_
#define RCLCPP__DETAIL__SERVICE_ENDPOINTS_HPP_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/executor_gate.hpp"
#include "rmw/request_id.h"
#include "rmw/types.h"
#include "rosidl_runtime_c/service_type_support_struct.h"
#include "rosidl_typesupport_introspection_cpp/service_introspection.hpp"

namespace rclcpp
{
namespace detail
{

using rosidl_typesupport_introspection_cpp::ServiceMembers;
using Gid = std::array<uint8_t, 16>;

const ServiceMembers * service_members(const rosidl_service_type_support_t * type_support);

class ServiceEndpoints
{
public:
  // service_name is fully qualified. is_server: request reader + reply writer, else the reverse.
  // Arrivals are announced on hook (the owning waitable's), if any.
  ServiceEndpoints(
    Context::SharedPtr context, const std::string & service_name,
    const rosidl_service_type_support_t * type_support, const rmw_qos_profile_t & qos,
    bool is_server, std::shared_ptr<ReadyHook> hook = nullptr);
  ~ServiceEndpoints();
  ServiceEndpoints(const ServiceEndpoints &) = delete;
  ServiceEndpoints & operator=(const ServiceEndpoints &) = delete;

  const std::string & service_name() const {return name_;}
  const ServiceMembers * members() const {return members_;}
  Context::SharedPtr context() const {return context_;}

  // Whether a sample waits on our reader.
  bool has_data() const;

  // Server: takes one request into a Request message; false if none (or it could not be read).
  bool take_request(void * request, rmw_request_id_t & id);
  // Server: replies; waits briefly for the client's reply reader to match first.
  bool send_response(const rmw_request_id_t & id, const void * response);

  // Client: sends a request; returns its sequence number, or -1 on failure.
  int64_t send_request(const void * request);
  // Client: takes one reply meant for this client; false if none (others are dropped).
  bool take_response(void * response, int64_t & sequence_number, bool & was_ours);
  // Client: both our endpoints are matched with a server.
  bool server_ready() const;

  // The owner opted in to callbacks on the DDS thread (see DirectDelivery).
  void deliver_on_middleware_thread(std::weak_ptr<Waitable> self, std::shared_ptr<GateSlot> slot);

  // GIDs of our reader and writer (for graph info).
  Gid reader_gid() const;
  Gid writer_gid() const;

  struct Impl;

private:
  Context::SharedPtr context_;
  std::string name_;
  const ServiceMembers * members_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__SERVICE_ENDPOINTS_HPP_
