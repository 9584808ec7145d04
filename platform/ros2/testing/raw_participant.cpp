#include "korva_ros2_testing/raw_participant.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

namespace fdds = eprosima::fastdds::dds;

namespace korva_ros2_testing
{

RawParticipant::RawParticipant(const Options & options)
{
  fdds::DomainParticipantQos pqos;
  // Left on, the default transports would join the ones listed here and UDP would not be held to
  // loopback.
  pqos.transport().use_builtin_transports = false;
  if (options.shared_memory_segment) {
    auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();
    shm->segment_size(options.shared_memory_segment);
    pqos.transport().user_transports.push_back(shm);
  }
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.emplace_back("127.0.0.1");
  // The peer locator below names no port, so discovery tries the ports of this many participant
  // ids on the host.
  udp->maxInitialPeersRange = 32;
  udp->sendBufferSize = options.socket_buffer;
  udp->receiveBufferSize = options.socket_buffer;
  pqos.transport().user_transports.push_back(udp);
  eprosima::fastrtps::rtps::Locator_t lo;
  eprosima::fastrtps::rtps::IPLocator::setIPv4(lo, 127, 0, 0, 1);
  pqos.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(lo);
  pqos.wire_protocol().builtin.initialPeersList.push_back(lo);
  if (!options.shared_memory_segment) {
    pqos.wire_protocol().default_unicast_locator_list.push_back(lo);
  }  // otherwise each transport's own: shared memory and UDP on 127.0.0.1
  const char * domain = std::getenv("ROS_DOMAIN_ID");
  // An unset ROS_DOMAIN_ID gives domain 0, and so does text that atoi finds no number in.
  participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(
    static_cast<fdds::DomainId_t>(domain ? std::atoi(domain) : 0), pqos);
  if (!participant_) {
    throw std::runtime_error("no plain Fast DDS participant");
  }
  publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
}

RawParticipant::~RawParticipant()
{
  // delete_participant refuses a participant that still holds entities, so they have to go first.
  participant_->delete_contained_entities();
  fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
}

void RawParticipant::register_type(fdds::TypeSupport type) {type.register_type(participant_);}

fdds::Topic * RawParticipant::topic(const std::string & name, const std::string & type)
{
  return participant_->create_topic(name, type, fdds::TOPIC_QOS_DEFAULT);
}

}  // namespace korva_ros2_testing
