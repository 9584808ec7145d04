#ifndef RCLCPP__DETAIL__PARTICIPANT_HPP_
#define RCLCPP__DETAIL__PARTICIPANT_HPP_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/transport/TransportReceiverInterface.h>

#include "rclcpp/detail/message_type.hpp"
#include "rclcpp/detail/stall_watch.hpp"
#include "rmw/types.h"

namespace rclcpp
{
namespace detail
{

// With ROS_LOCALHOST_ONLY=1, discovery probes the ports of participant ids below this.
constexpr uint32_t kProbedParticipantIds = 32;

// What discovery reports about another participant or one of its endpoints.
struct DiscoveryEvent
{
  enum Kind { kParticipantFound, kParticipantGone, kEndpointFound, kEndpointGone };
  Kind kind;
  eprosima::fastrtps::rtps::GUID_t guid;  // the participant's, or the endpoint's
  std::string dds_topic, dds_type;  // endpoints
  bool writer = false;
  rmw_qos_profile_t qos{};  // as announced; history is not: UNKNOWN
  // Participants found: whether it names a ROS enclave in its USER_DATA (ROS ones announce
  // their nodes), and the ports it takes discovery traffic on.
  bool ros = false;
  std::vector<uint32_t> discovery_ports;
};

// The context's one DDS participant, with one Publisher and one Subscriber for all endpoints,
// as rmw_fastrtps sets it up. Thread-safe. Endpoint code (topics here; services, graph and
// rosout elsewhere) creates its raw readers and writers through it.
class Participant
{
public:
  // ROS_LOCALHOST_ONLY=1: loopback only. Otherwise Fast DDS defaults and XML profiles.
  explicit Participant(size_t domain_id, const std::string & enclave = "/");
  ~Participant();
  Participant(const Participant &) = delete;
  Participant & operator=(const Participant &) = delete;

  eprosima::fastdds::dds::DomainParticipant * dds_participant() const {return participant_;}
  eprosima::fastdds::dds::Publisher * dds_publisher() const {return publisher_;}
  eprosima::fastdds::dds::Subscriber * dds_subscriber() const {return subscriber_;}

  // Registers the generic type for these members once; returns the DDS type name.
  std::string register_type(const MessageMembers * members);

  // Writer / reader on a DDS topic (full DDS name, e.g. "rt/chatter"), with the ROS QoS
  // mapped. Listeners are the caller's and must outlive the entity. Throw on failure.
  eprosima::fastdds::dds::DataWriter * create_writer(
    const std::string & dds_topic, const MessageMembers * members,
    const rmw_qos_profile_t & profile, eprosima::fastdds::dds::DataWriterListener * listener,
    const eprosima::fastdds::dds::StatusMask & mask =
    eprosima::fastdds::dds::StatusMask::none());
  eprosima::fastdds::dds::DataReader * create_reader(
    const std::string & dds_topic, const MessageMembers * members,
    const rmw_qos_profile_t & profile, eprosima::fastdds::dds::DataReaderListener * listener,
    const eprosima::fastdds::dds::StatusMask & mask =
    eprosima::fastdds::dds::StatusMask::data_available());
  // The same with explicit DDS QoS (builtin endpoints with QoS no ROS profile expresses).
  eprosima::fastdds::dds::DataWriter * create_writer(
    const std::string & dds_topic, const MessageMembers * members,
    const eprosima::fastdds::dds::DataWriterQos & qos,
    eprosima::fastdds::dds::DataWriterListener * listener,
    const eprosima::fastdds::dds::StatusMask & mask);
  eprosima::fastdds::dds::DataReader * create_reader(
    const std::string & dds_topic, const MessageMembers * members,
    const eprosima::fastdds::dds::DataReaderQos & qos,
    eprosima::fastdds::dds::DataReaderListener * listener,
    const eprosima::fastdds::dds::StatusMask & mask);
  void delete_writer(eprosima::fastdds::dds::DataWriter * writer);
  void delete_reader(eprosima::fastdds::dds::DataReader * reader);

  bool localhost_only() const {return localhost_only_;}

  // Discovery events go to the sink (called on Fast DDS threads). The participant listens from
  // its creation on: what was discovered before a sink was set is handed to it first.
  // Null stops the events.
  void set_discovery_sink(std::function<void(const DiscoveryEvent &)> sink);

  // Fast DDS starts its receive threads and sends the first announcement before it attaches the
  // participant to what they receive: a peer's answer to that announcement, which comes at once
  // and only once, was dropped, and the peer was heard of only at its next periodic
  // announcement, seconds later. Datagrams that arrive before the participant is up (on every UDP
  // and shared-memory transport it has) are kept and handed on when it is.
  class StartGate
  {
  public:
    // Hands on what was kept; from then on nothing is held.
    void open();
    // Keeps the datagram for next unless open (then the caller hands it on itself).
    bool hold(
      eprosima::fastdds::rtps::TransportReceiverInterface * next, const uint8_t * data,
      uint32_t size, const eprosima::fastrtps::rtps::Locator_t & local,
      const eprosima::fastrtps::rtps::Locator_t & remote);

  private:
    static constexpr size_t kMaxHeld = 256;
    struct Held
    {
      eprosima::fastdds::rtps::TransportReceiverInterface * next;
      std::vector<uint8_t> data;
      eprosima::fastrtps::rtps::Locator_t local, remote;
    };
    std::atomic<bool> open_{false};
    std::mutex mutex_;
    std::vector<Held> held_;
  };

private:
  class DiscoveryRelay : public eprosima::fastdds::dds::DomainParticipantListener
  {
  public:
    void on_participant_discovery(
      eprosima::fastdds::dds::DomainParticipant *,
      eprosima::fastrtps::rtps::ParticipantDiscoveryInfo && info) override;
    void on_publisher_discovery(
      eprosima::fastdds::dds::DomainParticipant *,
      eprosima::fastrtps::rtps::WriterDiscoveryInfo && info) override;
    void on_subscriber_discovery(
      eprosima::fastdds::dds::DomainParticipant *,
      eprosima::fastrtps::rtps::ReaderDiscoveryInfo && info) override;
    void set_sink(std::function<void(const DiscoveryEvent &)> sink);

  private:
    void deliver(DiscoveryEvent && event);

    std::mutex mutex_;
    bool sink_set_ = false;
    std::function<void(const DiscoveryEvent &)> sink_;
    std::vector<DiscoveryEvent> early_;  // before the first sink
  };


  eprosima::fastdds::dds::Topic * acquire_topic(
    const std::string & dds_topic, const MessageMembers * members);
  void release_topic(const std::string & dds_topic);

  std::shared_ptr<eprosima::fastdds::dds::DomainParticipantFactory> factory_;
  DiscoveryRelay relay_;  // outlives the DDS participant
  std::shared_ptr<StartGate> gate_ = std::make_shared<StartGate>();
  eprosima::fastdds::dds::DomainParticipant * participant_ = nullptr;
  eprosima::fastdds::dds::Publisher * publisher_ = nullptr;
  eprosima::fastdds::dds::Subscriber * subscriber_ = nullptr;
  bool localhost_only_ = false;

  std::mutex mutex_;
  std::map<std::string, std::string> types_;  // members namespace::name -> DDS type name
  struct TopicEntry
  {
    eprosima::fastdds::dds::Topic * topic;
    size_t users;
  };
  std::map<std::string, TopicEntry> topics_;

  // Our writers, asked after in turn by the stall watch.
  std::mutex writers_mutex_;
  std::set<eprosima::fastdds::dds::DataWriter *> writers_;
  std::unique_ptr<StallWatch> stall_watch_;
};

// Reads ROS_LOCALHOST_ONLY ("1" enables).
bool localhost_only_from_env();
// Reads ROS_DOMAIN_ID as rcl does (unset or empty: 0; strtoul base 0); throws on bad values.
size_t domain_id_from_env();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__PARTICIPANT_HPP_
