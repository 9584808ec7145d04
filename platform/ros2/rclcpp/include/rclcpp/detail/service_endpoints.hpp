// The DDS side of services and clients: one request topic and one reply topic, replies
// matched to requests through related_sample_identity the way rmw_fastrtps does it.
#ifndef RCLCPP__DETAIL__SERVICE_ENDPOINTS_HPP_
#define RCLCPP__DETAIL__SERVICE_ENDPOINTS_HPP_

#include <array>
#include <atomic>
#include <chrono>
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
  // A new message of the type our reader reads (a server's request, a client's reply).
  using MakeMessage = std::shared_ptr<void> (*)();

  // service_name is fully qualified. is_server: request reader + reply writer, else the reverse.
  // Arrivals are announced on hook (the owning waitable's), if any. With make, a keep-last
  // reader is drained by its listener (see take()); without, the owner takes from the reader.
  ServiceEndpoints(
    Context::SharedPtr context, const std::string & service_name,
    const rosidl_service_type_support_t * type_support, const rmw_qos_profile_t & qos,
    bool is_server, std::shared_ptr<ReadyHook> hook = nullptr, MakeMessage make = nullptr);
  ~ServiceEndpoints();
  ServiceEndpoints(const ServiceEndpoints &) = delete;
  ServiceEndpoints & operator=(const ServiceEndpoints &) = delete;

  const std::string & service_name() const {return name_;}
  const ServiceMembers * members() const {return members_;}
  Context::SharedPtr context() const {return context_;}

  // Whether a sample waits on our reader (or, on a server, a held reply can be sent).
  bool has_data() const;

  // Server: takes one request into a Request message; false if none (or it could not be read).
  bool take_request(void * request, rmw_request_id_t & id);
  // Server built with make: the oldest request and its id, or null if none.
  std::shared_ptr<void> take_request(rmw_request_id_t & id);
  // Server: replies. A reply to a reader our writer has not matched yet would be lost: it is
  // held (response kept, or copied with copy) and written once that reader matches, or dropped
  // when the writer's max_blocking_time has passed. Nothing here waits. False if the write
  // failed.
  using CopyResponse = std::shared_ptr<const void> (*)(const void * response);
  bool send_response(const rmw_request_id_t & id, std::shared_ptr<const void> response);
  bool send_response(const rmw_request_id_t & id, const void * response, CopyResponse copy);
  // Server: writes the held replies whose reader has matched since (has_data() tells when).
  void send_held_responses();
  // Server: replies held at most, per service; a new one beyond them drops the oldest.
  static constexpr size_t kMaxHeldResponses = 64;
  size_t held_responses() const;
  // How long a reply may wait for its reader; the reply writer's max_blocking_time unless set.
  void hold_responses_for(std::chrono::nanoseconds bound);

  // Client: sends a request; returns its sequence number, or -1 on failure.
  int64_t send_request(const void * request);
  // Client: takes one reply meant for this client; false if none (others are dropped).
  bool take_response(void * response, int64_t & sequence_number, bool & was_ours);
  // Client built with make: the oldest reply meant for this client, or null if none.
  std::shared_ptr<void> take_response(int64_t & sequence_number);
  // Client: both our endpoints are matched with a server.
  bool server_ready() const;

  // The owner opted in to callbacks on the DDS thread (see DirectDelivery).
  void deliver_on_middleware_thread(std::weak_ptr<Waitable> self, std::shared_ptr<GateSlot> slot);

  // Samples still in our reader, and ones its listener took ahead of the owner (tests).
  size_t left_in_reader() const;
  size_t taken_ahead() const;

  // GIDs of our reader and writer (for graph info).
  Gid reader_gid() const;
  Gid writer_gid() const;

  struct Impl;

private:
  bool send_or_hold(
    const rmw_request_id_t & id, const void * response, std::shared_ptr<const void> * owner,
    CopyResponse copy);

  Context::SharedPtr context_;
  std::string name_;
  const ServiceMembers * members_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__SERVICE_ENDPOINTS_HPP_
