#ifndef KORVA_ROS2_TESTING__RAW_PARTICIPANT_HPP_
#define KORVA_ROS2_TESTING__RAW_PARTICIPANT_HPP_

#include <cstdint>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

namespace korva_ros2_testing
{

// A plain Fast DDS participant, with no code of our layer, set up as our layer sets one up with
// ROS_LOCALHOST_ONLY=1 (UDPv4 on 127.0.0.1 only, unicast discovery, no multicast), with one
// publisher and one subscriber: what a hand-written DDS application on the same host looks like
// to our layer, for the wire tests and as the benches' baseline.
class RawParticipant
{
public:
  struct Options
  {
    // The UDP sockets' buffers as asked of the kernel; 0 leaves the kernel's default. Our layer
    // asks 4 MiB (within the kernel's limit).
    uint32_t socket_buffer = 4u << 20;
    // A shared-memory transport beside UDP, with a segment of this many bytes (0: none).
    uint32_t shared_memory_segment = 0;
  };

  // In the domain of ROS_DOMAIN_ID.
  RawParticipant() : RawParticipant(Options()) {}
  explicit RawParticipant(const Options & options);
  ~RawParticipant();
  RawParticipant(const RawParticipant &) = delete;
  RawParticipant & operator=(const RawParticipant &) = delete;

  void register_type(eprosima::fastdds::dds::TypeSupport type);
  eprosima::fastdds::dds::Topic * topic(const std::string & name, const std::string & type);
  eprosima::fastdds::dds::DomainParticipant * participant() {return participant_;}
  eprosima::fastdds::dds::Publisher * publisher() {return publisher_;}
  eprosima::fastdds::dds::Subscriber * subscriber() {return subscriber_;}

private:
  eprosima::fastdds::dds::DomainParticipant * participant_ = nullptr;
  eprosima::fastdds::dds::Publisher * publisher_ = nullptr;
  eprosima::fastdds::dds::Subscriber * subscriber_ = nullptr;
};

}  // namespace korva_ros2_testing

#endif  // KORVA_ROS2_TESTING__RAW_PARTICIPANT_HPP_
