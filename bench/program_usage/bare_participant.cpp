// One Fast DDS participant on loopback, as the ROS 2 layer sets it up, until killed: the
// memory floor the device programs are compared with.
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace fdds = eprosima::fastdds::dds;

int main() {
  fdds::DomainParticipantQos qos;
  // With the built-in transports off, the UDP transport below is the participant's single one, and
  // its whitelist keeps it on the loopback interface.
  qos.transport().use_builtin_transports = false;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.emplace_back("127.0.0.1");
  qos.transport().user_transports.push_back(udp);
  eprosima::fastrtps::rtps::Locator_t lo;
  eprosima::fastrtps::rtps::IPLocator::setIPv4(lo, 127, 0, 0, 1);
  qos.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(lo);
  qos.wire_protocol().builtin.initialPeersList.push_back(lo);
  qos.wire_protocol().default_unicast_locator_list.push_back(lo);
  // An unset variable means domain 0, and so does text that is no number.
  const char* domain = std::getenv("ROS_DOMAIN_ID");
  auto* participant = fdds::DomainParticipantFactory::get_instance()->create_participant(
      static_cast<fdds::DomainId_t>(domain ? std::atoi(domain) : 0), qos);
  if (participant == nullptr) return 1;
  // The benchmarks that start this program wait for the word "ready" in its output, so it is
  // printed after the participant exists, and endl flushes it at once even into a pipe.
  std::cout << "participant ready" << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
  return 0;
}
