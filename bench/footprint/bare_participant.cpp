// The baseline the device programs are measured against: one Fast DDS participant with one
// reliable reader, on the loopback-only settings our ROS 2 layer uses with ROS_LOCALHOST_ONLY=1,
// and nothing else. Prints "ready" once the reader exists, then waits for SIGTERM/SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fastcdr/Cdr.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

namespace {

using namespace eprosima::fastdds::dds;

// A four-byte sample, enough for a reader to exist.
class Word : public TopicDataType {
 public:
  Word() {
    setName("bare::Word");
    // Upper bound on a serialized sample; 8 leaves room for the 4 bytes that serialize() writes.
    m_typeSize = 8;
  }
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
    std::memcpy(payload->data, data, 4);
    payload->length = 4;
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override {
    // A shorter payload is refused before the copy, which would otherwise read past its end.
    if (payload->length < 4) return false;
    std::memcpy(data, payload->data, 4);
    return true;
  }
  // Reports the same bound as m_typeSize, not the exact length; serialize() sets that to 4.
  std::function<uint32_t()> getSerializedSizeProvider(void*) override { return [] { return 8u; }; }
  // Allocated as uint32_t, so deleteData() must cast back to that type before deleting.
  void* createData() override { return new uint32_t(0); }
  void deleteData(void* data) override { delete static_cast<uint32_t*>(data); }
  // The type has no key, so no instance handle is ever computed.
  bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

// volatile sig_atomic_t lets the handler write the flag and the loop in main() see the change.
volatile sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

}  // namespace

int main() {
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  // Unset gives domain 0, and so does text that atoi cannot read as a number.
  const char* id = std::getenv("ROS_DOMAIN_ID");
  auto* factory = DomainParticipantFactory::get_instance();
  DomainParticipantQos pqos = factory->get_default_participant_qos();
  // Without this the built-in transports would be created beside the loopback one and add to the
  // measured footprint.
  pqos.transport().use_builtin_transports = false;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.emplace_back("127.0.0.1");
  // The initial peer below carries no port, so discovery tries the ports of participant ids 0 to
  // 31 on that address.
  udp->maxInitialPeersRange = 32;
  pqos.transport().user_transports.push_back(udp);
  eprosima::fastrtps::rtps::Locator_t lo;
  lo.kind = LOCATOR_KIND_UDPv4;
  eprosima::fastrtps::rtps::IPLocator::setIPv4(lo, 127, 0, 0, 1);
  auto& wire = pqos.wire_protocol();
  // With multicast cleared and a unicast locator given, discovery relies on the initial peer list
  // alone.
  wire.builtin.metatrafficMulticastLocatorList.clear();
  wire.builtin.metatrafficUnicastLocatorList.clear();
  wire.builtin.metatrafficUnicastLocatorList.push_back(lo);
  wire.builtin.initialPeersList.clear();
  wire.builtin.initialPeersList.push_back(lo);
  wire.default_multicast_locator_list.clear();
  wire.default_unicast_locator_list.clear();
  wire.default_unicast_locator_list.push_back(lo);
  DomainParticipant* participant = factory->create_participant(id ? std::atoi(id) : 0, pqos);
  if (!participant) {
    std::fprintf(stderr, "no participant\n");
    return 1;
  }
  TypeSupport type(new Word());
  type.register_type(participant);
  Topic* topic = participant->create_topic("rt/bare", type.get_type_name(), TOPIC_QOS_DEFAULT);
  Subscriber* sub = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
  // Set explicitly because a reader's default is best effort.
  rqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  DataReader* reader = sub->create_datareader(topic, rqos);
  if (!reader) {
    std::fprintf(stderr, "no reader\n");
    return 1;
  }
  std::printf("ready\n");
  // Piped stdout is fully buffered, so without the flush a waiting parent would not see the line.
  std::fflush(stdout);
  while (!stop) pause();
  // The participant cannot be deleted while it still holds its topic, subscriber and reader.
  participant->delete_contained_entities();
  factory->delete_participant(participant);
  return 0;
}
