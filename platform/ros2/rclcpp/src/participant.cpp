#include "rclcpp/detail/participant.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/builtin/data/ParticipantProxyData.h>
#include <fastdds/rtps/builtin/data/ReaderProxyData.h>
#include <fastdds/rtps/builtin/data/WriterProxyData.h>
#include <fastdds/rtps/network/SenderResource.h>
#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>
#include <fastrtps/utils/IPLocator.h>

#include "rclcpp/detail/qos.hpp"

namespace rclcpp
{
namespace detail
{

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::rtps::IPLocator;

bool localhost_only_from_env()
{
  const char * v = std::getenv("ROS_LOCALHOST_ONLY");
  return v && std::strcmp(v, "1") == 0;
}

size_t domain_id_from_env()
{
  const char * v = std::getenv("ROS_DOMAIN_ID");
  if (!v || !*v) {
    return 0;
  }
  errno = 0;
  char * end = nullptr;
  const unsigned long id = std::strtoul(v, &end, 0);  // NOLINT(runtime/int)
  if (errno == ERANGE) {
    throw std::runtime_error("ROS_DOMAIN_ID is out of range");
  }
  if (id == 0 && end && *end != '\0') {
    throw std::runtime_error("ROS_DOMAIN_ID is not an integral number");
  }
  // Fast DDS computes ports from the id; above 232 they pass 65535.
  if (id > 232) {
    throw std::runtime_error("ROS_DOMAIN_ID is out of range");
  }
  return id;
}

void Participant::StartGate::open()
{
  std::vector<Held> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.store(true, std::memory_order_release);
    held.swap(held_);
  }
  for (const auto & h : held) {
    h.next->OnDataReceived(h.data.data(), static_cast<uint32_t>(h.data.size()), h.local, h.remote);
  }
}

bool Participant::StartGate::hold(
  eprosima::fastdds::rtps::TransportReceiverInterface * next, const uint8_t * data, uint32_t size,
  const Locator_t & local, const Locator_t & remote)
{
  if (open_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_.load(std::memory_order_relaxed)) {
    return false;
  }
  // Only the first moments' traffic comes before the participant is up; a flood is not kept.
  if (held_.size() < kMaxHeld) {
    held_.push_back(Held{next, std::vector<uint8_t>(data, data + size), local, remote});
  }
  return true;
}

namespace
{

namespace fastdds_rtps = eprosima::fastdds::rtps;

struct GatedDescriptor : public fastdds_rtps::ChainingTransportDescriptor
{
  GatedDescriptor(
    std::shared_ptr<fastdds_rtps::TransportDescriptorInterface> low,
    std::shared_ptr<Participant::StartGate> start_gate)
  : fastdds_rtps::ChainingTransportDescriptor(std::move(low)), gate(std::move(start_gate)) {}

  fastdds_rtps::TransportInterface * create_transport() const override;

  std::shared_ptr<Participant::StartGate> gate;
};

// A transport whose receptions wait for the participant's start-up to finish (see StartGate).
class GatedTransport : public fastdds_rtps::ChainingTransport
{
public:
  explicit GatedTransport(const GatedDescriptor & descriptor)
  : fastdds_rtps::ChainingTransport(descriptor), descriptor_(descriptor) {}

  fastdds_rtps::TransportDescriptorInterface * get_configuration() override {return &descriptor_;}

  bool send(
    eprosima::fastrtps::rtps::SenderResource * low, const eprosima::fastrtps::rtps::octet * data,
    uint32_t size, fastdds_rtps::LocatorsIterator * begin, fastdds_rtps::LocatorsIterator * end,
    const std::chrono::steady_clock::time_point & timeout) override
  {
    return low->send(data, size, begin, end, timeout);
  }

  void receive(
    fastdds_rtps::TransportReceiverInterface * next, const eprosima::fastrtps::rtps::octet * data,
    uint32_t size, const Locator_t & local, const Locator_t & remote) override
  {
    if (!descriptor_.gate->hold(next, data, size, local, remote)) {
      next->OnDataReceived(data, size, local, remote);
    }
  }

private:
  GatedDescriptor descriptor_;
};

fastdds_rtps::TransportInterface * GatedDescriptor::create_transport() const
{
  return new GatedTransport(*this);
}

// Shared memory, gated the same way. The descriptor stays a shared-memory one: Fast DDS keeps
// the shared-memory locators peers announce only when the participant has such a transport.
struct GatedShmDescriptor : public fastdds_rtps::SharedMemTransportDescriptor
{
  GatedShmDescriptor(
    const fastdds_rtps::SharedMemTransportDescriptor & shm,
    std::shared_ptr<Participant::StartGate> start_gate)
  : fastdds_rtps::SharedMemTransportDescriptor(shm), gate(std::move(start_gate)) {}

  fastdds_rtps::TransportInterface * create_transport() const override
  {
    const GatedDescriptor chained(
      std::make_shared<fastdds_rtps::SharedMemTransportDescriptor>(*this), gate);
    return new GatedTransport(chained);
  }

  std::shared_ptr<Participant::StartGate> gate;
};

// As the participant would make them itself: no network at all then.
bool intraprocess_only(const DomainParticipantQos & pqos)
{
  using eprosima::fastrtps::rtps::ParticipantFilteringFlags;
  return eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings().intraprocess_delivery ==
         eprosima::fastrtps::INTRAPROCESS_FULL &&
         pqos.wire_protocol().builtin.discovery_config.ignoreParticipantFlags ==
         (ParticipantFilteringFlags::FILTER_DIFFERENT_HOST |
         ParticipantFilteringFlags::FILTER_DIFFERENT_PROCESS);
}

// Socket buffers for a few large messages in flight: with the kernel's default (about 208 KiB)
// a camera frame of a megabyte overruns the receiving socket, and every lost fragment waits for
// the reliable protocol's repair. The kernel caps what an unprivileged socket asks at its
// net.core limit without a word, while Fast DDS would go on believing the larger figure, so
// never ask more than that.
constexpr uint32_t kSocketBufferSize = 4u << 20;

uint32_t socket_buffer_size(const char * kernel_limit)
{
  uint64_t limit = 0;
  std::ifstream in(kernel_limit);
  if (!(in >> limit) || limit == 0) {
    return kSocketBufferSize;  // no limit to read: the kernel caps it
  }
  const uint64_t size = std::min<uint64_t>(kSocketBufferSize, limit);
  // Fast DDS refuses a buffer smaller than its largest datagram.
  return static_cast<uint32_t>(std::max<uint64_t>(size, fastdds_rtps::s_minimumSocketBuffer));
}

// The sizes a profile gives the participant's sockets, ours where it gives none.
void size_socket_buffers(
  const DomainParticipantQos & pqos, fastdds_rtps::SocketTransportDescriptor & udp)
{
  const auto & transport = pqos.transport();
  udp.sendBufferSize = transport.send_socket_buffer_size ? transport.send_socket_buffer_size :
    socket_buffer_size("/proc/sys/net/core/wmem_max");
  udp.receiveBufferSize = transport.listen_socket_buffer_size ?
    transport.listen_socket_buffer_size : socket_buffer_size("/proc/sys/net/core/rmem_max");
}

// The transports of a participant on a network, gated: the builtin ones (UDPv4 with multicast
// and shared memory, made here as Fast DDS 2.9 makes them) and the profile's own UDP and
// shared-memory ones. Locators, ports and settings stay what they were.
void gate_transports(DomainParticipantQos & pqos, std::shared_ptr<Participant::StartGate> gate)
{
  auto & transport = pqos.transport();
  if (intraprocess_only(pqos)) {
    return;
  }
  std::vector<std::shared_ptr<fastdds_rtps::TransportDescriptorInterface>> gated;
  if (transport.use_builtin_transports) {
    auto udp = std::make_shared<fastdds_rtps::UDPv4TransportDescriptor>();
    size_socket_buffers(pqos, *udp);
    gated.push_back(std::make_shared<GatedDescriptor>(udp, gate));
    fastdds_rtps::SharedMemTransportDescriptor shm;
    // Fast DDS takes the kernel's doubling of a socket buffer as the equivalent segment. Only a
    // profile's sizes count here: the segment is filled at once and lives in /dev/shm, so ours
    // would cost every program 8 MiB of memory (Fast DDS's default is 512 KiB).
    shm.segment_size(
      std::max(transport.send_socket_buffer_size, transport.listen_socket_buffer_size) * 2);
    shm.max_message_size(udp->max_message_size());
    gated.push_back(std::make_shared<GatedShmDescriptor>(shm, gate));
    transport.use_builtin_transports = false;
  }
  for (const auto & descriptor : transport.user_transports) {
    if (auto * shm = dynamic_cast<fastdds_rtps::SharedMemTransportDescriptor *>(descriptor.get())) {
      gated.push_back(std::make_shared<GatedShmDescriptor>(*shm, gate));
    } else if (dynamic_cast<fastdds_rtps::UDPTransportDescriptor *>(descriptor.get())) {
      gated.push_back(std::make_shared<GatedDescriptor>(descriptor, gate));
    } else {
      gated.push_back(descriptor);
    }
  }
  transport.user_transports = std::move(gated);
}

void loopback_only(DomainParticipantQos & pqos, std::shared_ptr<Participant::StartGate> gate)
{
  pqos.transport().use_builtin_transports = false;
  auto udp = std::make_shared<fastdds_rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.emplace_back("127.0.0.1");
  size_socket_buffers(pqos, *udp);
  // Unicast discovery probes this many participant ports on each peer.
  udp->maxInitialPeersRange = kProbedParticipantIds;
  pqos.transport().user_transports.push_back(
    std::make_shared<GatedDescriptor>(udp, std::move(gate)));

  Locator_t loopback;
  loopback.kind = LOCATOR_KIND_UDPv4;
  IPLocator::setIPv4(loopback, 127, 0, 0, 1);
  auto & builtin = pqos.wire_protocol().builtin;
  builtin.metatrafficMulticastLocatorList.clear();
  builtin.metatrafficUnicastLocatorList.clear();
  builtin.metatrafficUnicastLocatorList.push_back(loopback);
  builtin.initialPeersList.clear();
  builtin.initialPeersList.push_back(loopback);
  pqos.wire_protocol().default_multicast_locator_list.clear();
  pqos.wire_protocol().default_unicast_locator_list.clear();
  pqos.wire_protocol().default_unicast_locator_list.push_back(loopback);
}

}  // namespace

Participant::Participant(size_t domain_id, const std::string & enclave)
: factory_(DomainParticipantFactory::get_shared_instance()),
  localhost_only_(localhost_only_from_env())
{
  // XML profiles (FASTRTPS_DEFAULT_PROFILES_FILE) set the defaults, as with rmw_fastrtps.
  factory_->load_profiles();
  DomainParticipantQos pqos = factory_->get_default_participant_qos();
  pqos.name(enclave);
  const std::string user_data = "enclave=" + enclave + ";";
  std::vector<eprosima::fastrtps::rtps::octet> bytes(user_data.begin(), user_data.end());
  bytes.push_back(0);
  pqos.user_data().setValue(bytes);
  if (localhost_only_) {
    loopback_only(pqos, gate_);
  } else {
    gate_transports(pqos, gate_);
  }
  participant_ = factory_->create_participant(
    static_cast<DomainId_t>(domain_id), pqos, &relay_, StatusMask::none());
  if (!participant_) {
    throw std::runtime_error("could not create the DDS participant");
  }
  gate_->open();
  publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
  subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  if (!publisher_ || !subscriber_) {
    participant_->delete_contained_entities();
    factory_->delete_participant(participant_);
    throw std::runtime_error("could not create the DDS publisher and subscriber");
  }
  // Fast DDS 2.9 can lock a participant up for good: a reader leaving a reliable volatile writer
  // while the flow controller's thread repairs what that writer sent (matched_reader_remove keeps
  // the writer's sender locks and waits for the flow controller's, whose thread waits for those).
  // Our service writers keep their history so that they never get there, but a topic's writer
  // must stay volatile. A writer whose lock nobody gives back for 15 s is such a lock-up: the
  // program then ends, and its unit restarts it rather than leaving it off ROS 2 for good.
  stall_watch_ = std::make_unique<StallWatch>(
    [this] {
      std::lock_guard<std::mutex> lock(writers_mutex_);
      for (DataWriter * writer : writers_) {
        LivelinessLostStatus status;  // asking takes the writer's lock; the answer is not needed
        writer->get_liveliness_lost_status(status);
      }
    },
    [] {
      std::fprintf(
        stderr, "[FATAL] the DDS participant has stopped (a writer's lock held for good): "
        "ending so that the program is restarted\n");
      std::fflush(stderr);
      std::_Exit(70);
    }, std::chrono::seconds(1), 15);
}

Participant::~Participant()
{
  stall_watch_.reset();
  participant_->set_listener(nullptr);
  participant_->delete_contained_entities();
  factory_->delete_participant(participant_);
}

void Participant::set_discovery_sink(std::function<void(const DiscoveryEvent &)> sink)
{
  relay_.set_sink(std::move(sink));
}

namespace
{

rmw_time_t rmw_time(const eprosima::fastrtps::Duration_t & d)
{
  if (d == eprosima::fastrtps::c_TimeInfinite) {
    return RMW_DURATION_INFINITE;
  }
  return rmw_time_t{static_cast<uint64_t>(d.seconds), d.nanosec};
}

template<typename Qos>
rmw_qos_profile_t announced_qos(const Qos & q)
{
  rmw_qos_profile_t p{};
  p.history = RMW_QOS_POLICY_HISTORY_UNKNOWN;
  p.reliability = q.m_reliability.kind == RELIABLE_RELIABILITY_QOS ?
    RMW_QOS_POLICY_RELIABILITY_RELIABLE : RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
  switch (q.m_durability.kind) {
    case VOLATILE_DURABILITY_QOS: p.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE; break;
    case TRANSIENT_LOCAL_DURABILITY_QOS:
      p.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL; break;
    default: p.durability = RMW_QOS_POLICY_DURABILITY_UNKNOWN;
  }
  p.deadline = rmw_time(q.m_deadline.period);
  p.lifespan = rmw_time(q.m_lifespan.duration);
  switch (q.m_liveliness.kind) {
    case AUTOMATIC_LIVELINESS_QOS: p.liveliness = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC; break;
    case MANUAL_BY_TOPIC_LIVELINESS_QOS:
      p.liveliness = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC; break;
    default: p.liveliness = RMW_QOS_POLICY_LIVELINESS_UNKNOWN;
  }
  p.liveliness_lease_duration = rmw_time(q.m_liveliness.lease_duration);
  return p;
}

template<typename Info>
DiscoveryEvent endpoint_event(const Info & info, bool writer, bool present)
{
  DiscoveryEvent e;
  e.kind = present ? DiscoveryEvent::kEndpointFound : DiscoveryEvent::kEndpointGone;
  e.guid = info.guid();
  e.dds_topic = info.topicName().to_string();
  e.dds_type = info.typeName().to_string();
  e.writer = writer;
  e.qos = announced_qos(info.m_qos);
  return e;
}

}  // namespace

void Participant::DiscoveryRelay::on_participant_discovery(
  DomainParticipant *, eprosima::fastrtps::rtps::ParticipantDiscoveryInfo && info)
{
  using Status = eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
  DiscoveryEvent e;
  if (info.status == Status::DISCOVERED_PARTICIPANT) {
    e.kind = DiscoveryEvent::kParticipantFound;
  } else if (info.status == Status::REMOVED_PARTICIPANT || info.status == Status::DROPPED_PARTICIPANT) {
    e.kind = DiscoveryEvent::kParticipantGone;
  } else {
    return;
  }
  e.guid = info.info.m_guid;
  const auto & user_data = info.info.m_userData.data_vec();
  const std::string enclave = "enclave=";
  e.ros = user_data.size() >= enclave.size() &&
    std::equal(enclave.begin(), enclave.end(), user_data.begin());
  for (const auto & locator : info.info.metatraffic_locators.unicast) {
    e.discovery_ports.push_back(locator.port);
  }
  deliver(std::move(e));
}

void Participant::DiscoveryRelay::on_publisher_discovery(
  DomainParticipant *, eprosima::fastrtps::rtps::WriterDiscoveryInfo && info)
{
  using Status = eprosima::fastrtps::rtps::WriterDiscoveryInfo;
  deliver(endpoint_event(info.info, true,
    info.status == Status::DISCOVERED_WRITER || info.status == Status::CHANGED_QOS_WRITER));
}

void Participant::DiscoveryRelay::on_subscriber_discovery(
  DomainParticipant *, eprosima::fastrtps::rtps::ReaderDiscoveryInfo && info)
{
  using Status = eprosima::fastrtps::rtps::ReaderDiscoveryInfo;
  deliver(endpoint_event(info.info, false,
    info.status == Status::DISCOVERED_READER || info.status == Status::CHANGED_QOS_READER));
}

void Participant::DiscoveryRelay::deliver(DiscoveryEvent && event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_) {
    sink_(event);
  } else if (!sink_set_) {
    early_.push_back(std::move(event));
  }
}

void Participant::DiscoveryRelay::set_sink(std::function<void(const DiscoveryEvent &)> sink)
{
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
  if (sink_ && !sink_set_) {
    for (const auto & e : early_) {
      sink_(e);
    }
  }
  sink_set_ = true;
  early_.clear();
}

std::string Participant::register_type(const MessageMembers * members)
{
  const std::string key = std::string(members->message_namespace_) + "::" + members->message_name_;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = types_.find(key);
  if (it != types_.end()) {
    return it->second;
  }
  TypeSupport type(new MessageType(members));
  const std::string name = type.get_type_name();
  if (type.register_type(participant_) != ReturnCode_t::RETCODE_OK) {
    throw std::runtime_error("could not register DDS type " + name);
  }
  types_.emplace(key, name);
  return name;
}

Topic * Participant::acquire_topic(const std::string & dds_topic, const MessageMembers * members)
{
  const std::string type_name = register_type(members);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = topics_.find(dds_topic);
  if (it != topics_.end()) {
    if (it->second.topic->get_type_name() != type_name) {
      throw std::runtime_error(
        "topic " + dds_topic + " already has type " + it->second.topic->get_type_name());
    }
    ++it->second.users;
    return it->second.topic;
  }
  Topic * topic = participant_->create_topic(dds_topic, type_name, TOPIC_QOS_DEFAULT);
  if (!topic) {
    throw std::runtime_error("could not create DDS topic " + dds_topic);
  }
  topics_.emplace(dds_topic, TopicEntry{topic, 1});
  return topic;
}

void Participant::release_topic(const std::string & dds_topic)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = topics_.find(dds_topic);
  if (it == topics_.end() || --it->second.users > 0) {
    return;
  }
  participant_->delete_topic(it->second.topic);
  topics_.erase(it);
}

DataWriter * Participant::create_writer(
  const std::string & dds_topic, const MessageMembers * members,
  const rmw_qos_profile_t & profile, DataWriterListener * listener, const StatusMask & mask)
{
  return create_writer(dds_topic, members, writer_qos(profile), listener, mask);
}

DataReader * Participant::create_reader(
  const std::string & dds_topic, const MessageMembers * members,
  const rmw_qos_profile_t & profile, DataReaderListener * listener, const StatusMask & mask)
{
  return create_reader(dds_topic, members, reader_qos(profile), listener, mask);
}

DataWriter * Participant::create_writer(
  const std::string & dds_topic, const MessageMembers * members, const DataWriterQos & qos,
  DataWriterListener * listener, const StatusMask & mask)
{
  Topic * topic = acquire_topic(dds_topic, members);
  DataWriter * writer = publisher_->create_datawriter(topic, qos, listener, mask);
  if (!writer) {
    release_topic(dds_topic);
    throw std::runtime_error("could not create a DDS writer on " + dds_topic);
  }
  std::lock_guard<std::mutex> lock(writers_mutex_);
  writers_.insert(writer);
  return writer;
}

DataReader * Participant::create_reader(
  const std::string & dds_topic, const MessageMembers * members, const DataReaderQos & qos,
  DataReaderListener * listener, const StatusMask & mask)
{
  Topic * topic = acquire_topic(dds_topic, members);
  DataReader * reader = subscriber_->create_datareader(topic, qos, listener, mask);
  if (!reader) {
    release_topic(dds_topic);
    throw std::runtime_error("could not create a DDS reader on " + dds_topic);
  }
  return reader;
}

void Participant::delete_writer(DataWriter * writer)
{
  if (!writer) {
    return;
  }
  const std::string name = writer->get_topic()->get_name();
  {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    writers_.erase(writer);
    publisher_->delete_datawriter(writer);
  }
  release_topic(name);
}

void Participant::delete_reader(DataReader * reader)
{
  if (!reader) {
    return;
  }
  const std::string name = reader->get_topicdescription()->get_name();
  reader->set_listener(nullptr);
  subscriber_->delete_datareader(reader);
  release_topic(name);
}

}  // namespace detail
}  // namespace rclcpp
