#include "rclcpp/detail/service_endpoints.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/WriteParams.h>

#include "rclcpp/detail/executor_gate.hpp"
#include "rclcpp/detail/participant.hpp"
#include "rclcpp/detail/qos.hpp"
#include "rclcpp/detail/wake_signal.hpp"

namespace rclcpp
{
namespace detail
{

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

const ServiceMembers * service_members(const rosidl_service_type_support_t * ts)
{
  if (!ts || std::strcmp(ts->typesupport_identifier, "rosidl_typesupport_introspection_cpp") != 0) {
    throw std::runtime_error("service type support is not introspection C++ type support");
  }
  return static_cast<const ServiceMembers *>(ts->data);
}

namespace
{

Gid to_gid(const rtps::GUID_t & guid)
{
  Gid gid{};
  std::memcpy(gid.data(), guid.guidPrefix.value, 12);
  std::memcpy(gid.data() + 12, guid.entityId.value, 4);
  return gid;
}

rtps::GUID_t to_guid(const int8_t * bytes)
{
  rtps::GUID_t guid;
  std::memcpy(guid.guidPrefix.value, bytes, 12);
  std::memcpy(guid.entityId.value, bytes + 12, 4);
  return guid;
}

int64_t to_seq(const rtps::SequenceNumber_t & sn)
{
  return (static_cast<int64_t>(sn.high) << 32) | sn.low;
}

}  // namespace

struct ServiceEndpoints::Impl : public fdds::DataReaderListener, public fdds::DataWriterListener
{
  Impl(std::shared_ptr<WakeSignal> wake_signal, std::shared_ptr<ReadyHook> ready_hook)
  : delivery(wake_signal, ready_hook), wake(std::move(wake_signal)), hook(std::move(ready_hook)) {}

  // A reply waiting for its reader to match our writer.
  struct Held
  {
    rtps::GUID_t client;
    int64_t sequence_number;
    std::shared_ptr<const void> response;
    std::chrono::steady_clock::time_point until;
  };

  std::shared_ptr<Participant> participant;
  DirectDelivery delivery;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<ReadyHook> hook;
  fdds::DataReader * reader = nullptr;
  fdds::DataWriter * writer = nullptr;
  std::atomic<int> reader_matched{0};
  std::atomic<int> writer_matched{0};
  std::chrono::nanoseconds hold_for{0};  // the reply writer's max_blocking_time (under mutex)
  mutable std::mutex mutex;
  std::set<rtps::GUID_t> matched_readers;  // remote readers our writer matched
  std::deque<Held> held;  // oldest first
  std::atomic<bool> held_due{false};  // a held reply's reader has matched
  // Nonzero while samples may be unread in the reader: asking the reader takes its lock, which
  // the DDS thread that just woke the executor still holds. Cleared after a take that drained
  // the reader, unless more arrived meanwhile; a stale hint costs one take that finds nothing.
  std::atomic<uint64_t> arrivals{0};

  // A keep-last reader's samples, taken by its listener. Fast DDS calls the listener with the
  // reader's lock held, and an executor woken from there that took the sample itself found
  // that lock still held and slept on it a second time; so the listener takes every sample
  // (decoding it on the DDS thread), keeps the newest depth of them as the reader's history
  // would, and the executor takes only from here, never from the reader. A client keeps only
  // the replies meant for it: the others, every other client's, wake nobody.
  struct Taken
  {
    std::shared_ptr<void> message;
    rtps::GUID_t client;  // server: where the reply goes
    int64_t sequence_number;  // server: the request's; client: the request answered
  };
  ServiceEndpoints::MakeMessage make = nullptr;  // set before the reader exists
  bool drains = false;
  bool is_server = false;
  size_t depth = 0;
  std::mutex inbox_mutex;
  std::deque<Taken> inbox;  // oldest first
  std::atomic<size_t> inbox_count{0};
  std::shared_ptr<void> spare;  // the next sample's message (under inbox_mutex)

  // DDS thread, reader's lock held. True if anything was kept.
  bool drain(fdds::DataReader & from)
  {
    std::lock_guard<std::mutex> lock(inbox_mutex);
    bool kept = false;
    fdds::SampleInfo info;
    while (true) {
      if (!spare) {
        spare = make();
      }
      if (from.take_next_sample(spare.get(), &info) != ReturnCode_t::RETCODE_OK) {
        return kept;
      }
      if (!info.valid_data) {
        continue;
      }
      Taken t;
      if (is_server) {
        t.client = request_client(info);
        t.sequence_number = to_seq(info.sample_identity.sequence_number());
      } else {
        // Our requests name our reader; a plain DDS server may answer our writer instead.
        // Both exist before any request is sent.
        const auto & target = info.related_sample_identity.writer_guid();
        if (target != from.guid() && (!writer || target != writer->guid())) {
          continue;
        }
        t.sequence_number = to_seq(info.related_sample_identity.sequence_number());
      }
      t.message = std::move(spare);
      if (inbox.size() >= depth) {
        inbox.pop_front();
      } else {
        inbox_count.fetch_add(1);
      }
      inbox.push_back(std::move(t));
      kept = true;
    }
  }
  bool pop(Taken & out)
  {
    if (inbox_count.load() == 0) {
      return false;
    }
    std::lock_guard<std::mutex> lock(inbox_mutex);
    if (inbox.empty()) {
      return false;
    }
    out = std::move(inbox.front());
    inbox.pop_front();
    inbox_count.fetch_sub(1);
    return true;
  }

  static rtps::GUID_t request_client(const fdds::SampleInfo & info)
  {
    // A ROS client names its reply reader here; plain DDS requesters may not.
    if (info.related_sample_identity.writer_guid() != rtps::GUID_t::unknown()) {
      return info.related_sample_identity.writer_guid();
    }
    return info.sample_identity.writer_guid();
  }

  void on_data_available(fdds::DataReader * from) override
  {
    if (drains) {
      if (drain(*from)) {
        delivery.arrived();
      }
      return;
    }
    arrivals.fetch_add(1);
    delivery.arrived();
  }
  void taken(uint64_t seen)
  {
    if (reader->get_unread_count() == 0) {
      arrivals.compare_exchange_strong(seen, 0);
    }
  }
  void on_subscription_matched(fdds::DataReader *, const fdds::SubscriptionMatchedStatus & s)
  override
  {
    reader_matched = s.current_count;
  }
  void on_publication_matched(fdds::DataWriter *, const fdds::PublicationMatchedStatus & s)
  override
  {
    rtps::GUID_t remote;
    rtps::iHandle2GUID(remote, s.last_subscription_handle);
    bool due = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      writer_matched = s.current_count;
      if (s.current_count_change > 0) {
        matched_readers.insert(remote);
        for (const auto & h : held) {
          due = due || h.client == remote;
        }
      } else if (s.current_count_change < 0) {
        matched_readers.erase(remote);
      }
    }
    // The executor writes it: this thread only tells it.
    if (due) {
      held_due.store(true);
      if (hook) {
        hook->announce();
      } else {
        wake->notify();
      }
    }
  }

  // Under mutex.
  void drop_expired(std::chrono::steady_clock::time_point now)
  {
    held.erase(
      std::remove_if(held.begin(), held.end(), [now](const Held & h) {return h.until <= now;}),
      held.end());
  }

  bool write(const rtps::GUID_t & client, int64_t sequence_number, const void * response)
  {
    rtps::WriteParams params;
    params.related_sample_identity().writer_guid(client);
    rtps::SequenceNumber_t sn;
    sn.high = static_cast<int32_t>(sequence_number >> 32);
    sn.low = static_cast<uint32_t>(sequence_number & 0xffffffff);
    params.related_sample_identity().sequence_number(sn);
    return writer->write(const_cast<void *>(response), params);
  }
};

namespace
{

// Fast DDS 2.9 can lock a whole participant up for good when a reader leaves a reliable volatile
// writer: StatefulWriter::matched_reader_remove keeps the writer's sender locks while the history
// drops what only that reader still owed, and dropping a change that waits in the flow controller
// for a repair takes the flow controller's lock, whose thread meanwhile waits for those sender
// locks to flush what it last sent. Clients come and go all the time, their readers often owed
// repairs (a reply reader hears every client's replies), and a volatile reader never receives
// a writer's history: so both writers of a service keep their history (transient local), and
// nothing is dropped when a reader leaves. A keep-all history would fill: it stays volatile.
fdds::DataWriterQos service_writer_qos(const rmw_qos_profile_t & qos)
{
  fdds::DataWriterQos q = detail::writer_qos(qos);
  if (q.history().kind == fdds::KEEP_LAST_HISTORY_QOS &&
    q.reliability().kind == fdds::RELIABLE_RELIABILITY_QOS)
  {
    q.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
  }
  return q;
}

}  // namespace

ServiceEndpoints::ServiceEndpoints(
  Context::SharedPtr context, const std::string & service_name,
  const rosidl_service_type_support_t * type_support, const rmw_qos_profile_t & qos,
  bool is_server, std::shared_ptr<ReadyHook> hook, MakeMessage make)
: context_(std::move(context)), name_(service_name), members_(service_members(type_support)),
  impl_(std::make_unique<Impl>(context_->wake_signal(), std::move(hook)))
{
  impl_->participant = context_->participant();
  // Keep-all stays in the reader: there it is the writer's flow control.
  const auto history = detail::reader_qos(qos).history();
  impl_->make = make;
  impl_->is_server = is_server;
  impl_->drains = make && history.kind == fdds::KEEP_LAST_HISTORY_QOS && history.depth > 0;
  impl_->depth = impl_->drains ? static_cast<size_t>(history.depth) : 0;
  const std::string rq = "rq" + service_name + "Request";
  const std::string rr = "rr" + service_name + "Reply";
  const auto reader_mask = fdds::StatusMask::data_available() << fdds::StatusMask::subscription_matched();
  const auto writer_mask = fdds::StatusMask::publication_matched();
  const fdds::DataWriterQos writer_qos = service_writer_qos(qos);
  if (is_server) {
    impl_->reader = impl_->participant->create_reader(
      rq, members_->request_members_, qos, impl_.get(), reader_mask);
    impl_->writer = impl_->participant->create_writer(
      rr, members_->response_members_, writer_qos, impl_.get(), writer_mask);
    const auto & bound = impl_->writer->get_qos().reliability().max_blocking_time;
    impl_->hold_for = std::chrono::seconds(bound.seconds) + std::chrono::nanoseconds(bound.nanosec);
  } else {
    impl_->reader = impl_->participant->create_reader(
      rr, members_->response_members_, qos, impl_.get(), reader_mask);
    impl_->writer = impl_->participant->create_writer(
      rq, members_->request_members_, writer_qos, impl_.get(), writer_mask);
  }
}

namespace
{

void delete_endpoints(ServiceEndpoints::Impl & impl)
{
  if (impl.writer) {
    impl.participant->delete_writer(impl.writer);
  }
  if (impl.reader) {
    impl.participant->delete_reader(impl.reader);
  }
}

}  // namespace

ServiceEndpoints::~ServiceEndpoints()
{
  if (impl_->delivery.delivering() == std::this_thread::get_id()) {
    // Inside our own reader's listener (a callback run on the DDS thread dropped the last
    // reference): another thread deletes the endpoints once that call has returned.
    std::thread(
      [impl = std::move(impl_), me = std::this_thread::get_id()] {
        while (impl->delivery.delivering() == me) {
          std::this_thread::yield();
        }
        delete_endpoints(*impl);
      }).detach();
    return;
  }
  delete_endpoints(*impl_);
}

void ServiceEndpoints::deliver_on_middleware_thread(
  std::weak_ptr<Waitable> self, std::shared_ptr<GateSlot> slot)
{
  impl_->delivery.enable(std::move(self), std::move(slot));
}

bool ServiceEndpoints::has_data() const
{
  return impl_->held_due.load() || impl_->arrivals.load() != 0 || impl_->inbox_count.load() != 0;
}

std::shared_ptr<void> ServiceEndpoints::take_request(rmw_request_id_t & id)
{
  if (!impl_->drains) {
    auto request = impl_->make();
    return take_request(request.get(), id) ? request : nullptr;
  }
  Impl::Taken t;
  if (!impl_->pop(t)) {
    return nullptr;
  }
  const Gid gid = to_gid(t.client);
  std::memcpy(id.writer_guid, gid.data(), 16);
  id.sequence_number = t.sequence_number;
  return std::move(t.message);
}

std::shared_ptr<void> ServiceEndpoints::take_response(int64_t & sequence_number)
{
  if (!impl_->drains) {
    auto response = impl_->make();
    bool ours = false;
    return take_response(response.get(), sequence_number, ours) && ours ? response : nullptr;
  }
  Impl::Taken t;
  if (!impl_->pop(t)) {
    return nullptr;
  }
  sequence_number = t.sequence_number;
  return std::move(t.message);
}

bool ServiceEndpoints::take_request(void * request, rmw_request_id_t & id)
{
  fdds::SampleInfo info;
  const uint64_t seen = impl_->arrivals.load();
  struct Taken
  {
    Impl & impl;
    uint64_t seen;
    ~Taken() {impl.taken(seen);}
  } taken{*impl_, seen};
  while (impl_->reader->take_next_sample(request, &info) == ReturnCode_t::RETCODE_OK) {
    if (!info.valid_data) {
      continue;
    }
    const Gid gid = to_gid(Impl::request_client(info));
    std::memcpy(id.writer_guid, gid.data(), 16);
    id.sequence_number = to_seq(info.sample_identity.sequence_number());
    return true;
  }
  return false;
}

bool ServiceEndpoints::send_response(
  const rmw_request_id_t & id, std::shared_ptr<const void> response)
{
  const void * data = response.get();
  return send_or_hold(id, data, &response, nullptr);
}

bool ServiceEndpoints::send_response(
  const rmw_request_id_t & id, const void * response, CopyResponse copy)
{
  return send_or_hold(id, response, nullptr, copy);
}

bool ServiceEndpoints::send_or_hold(
  const rmw_request_id_t & id, const void * response, std::shared_ptr<const void> * owner,
  CopyResponse copy)
{
  const rtps::GUID_t client = to_guid(id.writer_guid);
  // A reader GUID (a ROS client's reply reader): the reply would be lost before that reader
  // matched our writer. rmw_fastrtps waits for it on the caller's thread; a client that names
  // a reader that never comes would stall the executor that long per request, so it waits here
  // instead, off any thread.
  if (client.entityId.value[3] & 0x04) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->matched_readers.count(client) == 0) {
      const auto now = std::chrono::steady_clock::now();
      impl_->drop_expired(now);
      if (impl_->held.size() >= kMaxHeldResponses) {
        impl_->held.pop_front();
      }
      impl_->held.push_back(
        {client, id.sequence_number, owner ? std::move(*owner) : copy(response),
          now + impl_->hold_for});
      return true;
    }
  }
  return impl_->write(client, id.sequence_number, response);
}

void ServiceEndpoints::send_held_responses()
{
  if (!impl_->held_due.exchange(false)) {
    return;
  }
  std::vector<Impl::Held> due;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->drop_expired(std::chrono::steady_clock::now());
    for (auto it = impl_->held.begin(); it != impl_->held.end(); ) {
      if (impl_->matched_readers.count(it->client) > 0) {
        due.push_back(std::move(*it));
        it = impl_->held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto & h : due) {
    impl_->write(h.client, h.sequence_number, h.response.get());
  }
}

void ServiceEndpoints::hold_responses_for(std::chrono::nanoseconds bound)
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->hold_for = bound;
}

size_t ServiceEndpoints::held_responses() const
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->held.size();
}

int64_t ServiceEndpoints::send_request(const void * request)
{
  rtps::WriteParams params;
  params.related_sample_identity().writer_guid(impl_->reader->guid());
  if (!impl_->writer->write(const_cast<void *>(request), params)) {
    return -1;
  }
  return to_seq(params.sample_identity().sequence_number());
}

bool ServiceEndpoints::take_response(void * response, int64_t & sequence_number, bool & was_ours)
{
  fdds::SampleInfo info;
  struct Taken
  {
    Impl & impl;
    uint64_t seen;
    ~Taken() {impl.taken(seen);}
  } taken{*impl_, impl_->arrivals.load()};
  while (impl_->reader->take_next_sample(response, &info) == ReturnCode_t::RETCODE_OK) {
    if (!info.valid_data) {
      continue;
    }
    const auto & target = info.related_sample_identity.writer_guid();
    was_ours = target == impl_->reader->guid() || target == impl_->writer->guid();
    sequence_number = to_seq(info.related_sample_identity.sequence_number());
    return true;
  }
  return false;
}

bool ServiceEndpoints::server_ready() const
{
  return impl_->reader_matched.load() > 0 && impl_->writer_matched.load() > 0;
}

size_t ServiceEndpoints::left_in_reader() const {return impl_->reader->get_unread_count();}
size_t ServiceEndpoints::taken_ahead() const {return impl_->inbox_count.load();}

Gid ServiceEndpoints::reader_gid() const {return to_gid(impl_->reader->guid());}
Gid ServiceEndpoints::writer_gid() const {return to_gid(impl_->writer->guid());}

}  // namespace detail
}  // namespace rclcpp
