#include "rclcpp/subscription_base.hpp"

#include <atomic>
#include <thread>

#include "rclcpp/detail/names.hpp"
#include "rclcpp/detail/participant.hpp"
#include "rclcpp/detail/qos.hpp"
#include "rclcpp/detail/executor_gate.hpp"
#include "rclcpp/detail/handoff_probe.hpp"
#include "rclcpp/detail/wake_signal.hpp"

namespace rclcpp
{
namespace
{

// Runs on a DDS thread: wakes the executors, which take the data on their own thread; or,
// for a subscription that opted in, runs its callback here while its executor sleeps.
class WakeListener : public eprosima::fastdds::dds::DataReaderListener
{
public:
  WakeListener(std::shared_ptr<detail::WakeSignal> wake, std::shared_ptr<detail::ReadyHook> hook)
  : delivery(std::move(wake), std::move(hook)) {}

  void on_data_available(eprosima::fastdds::dds::DataReader *) override
  {
    KORVA_PROBE_MARK(kArrived);
    arrivals_.fetch_add(1);
    delivery.arrived();
    KORVA_PROBE_MARK(kLeft);
  }

  // Nonzero while samples may be unread; is_ready() need not take the reader's lock.
  std::atomic<uint64_t> arrivals_{0};
  detail::DirectDelivery delivery;
};

}  // namespace

struct SubscriptionBase::Impl
{
  std::shared_ptr<detail::Participant> participant;
  std::string topic_name;
  std::unique_ptr<WakeListener> listener;
  eprosima::fastdds::dds::DataReader * reader = nullptr;
};

SubscriptionBase::SubscriptionBase(
  Context::SharedPtr context, const std::string & topic_name,
  const rosidl_message_type_support_t * type_support, const QoS & qos)
: impl_(std::make_unique<Impl>())
{
  impl_->participant = context->participant();
  impl_->topic_name = topic_name;
  impl_->listener = std::make_unique<WakeListener>(context->wake_signal(), ready_hook());
  const auto & profile = qos.get_rmw_qos_profile();
  const std::string dds_topic = profile.avoid_ros_namespace_conventions ? topic_name :
    detail::dds_topic_name("rt", topic_name);
  impl_->reader = impl_->participant->create_reader(
    dds_topic, detail::message_members(type_support), profile, impl_->listener.get());
}

SubscriptionBase::~SubscriptionBase()
{
  if (impl_->listener->delivery.delivering() == std::this_thread::get_id()) {
    // Inside this reader's own listener (a callback run on the DDS thread dropped the last
    // reference): deleting the reader here would free what the DDS thread returns into.
    // Another thread deletes it; it waits in Fast DDS until the listener call has returned.
    std::thread(
      [impl = std::move(impl_), me = std::this_thread::get_id()] {
        while (impl->listener->delivery.delivering() == me) {
          std::this_thread::yield();
        }
        impl->participant->delete_reader(impl->reader);
      }).detach();
    return;
  }
  // The reader goes first: after that no DDS thread can reach the listener.
  impl_->participant->delete_reader(impl_->reader);
}

const char * SubscriptionBase::get_topic_name() const {return impl_->topic_name.c_str();}

size_t SubscriptionBase::get_publisher_count() const
{
  eprosima::fastdds::dds::SubscriptionMatchedStatus status;
  impl_->reader->get_subscription_matched_status(status);
  return static_cast<size_t>(status.current_count);
}

rclcpp::QoS SubscriptionBase::get_actual_qos() const
{
  const auto profile = detail::profile_from(impl_->reader->get_qos());
  return rclcpp::QoS(QoSInitialization::from_rmw(profile), profile);
}

eprosima::fastdds::dds::DataReader * SubscriptionBase::get_dds_reader() const
{
  return impl_->reader;
}

void SubscriptionBase::deliver_on_middleware_thread(
  std::weak_ptr<Waitable> self, std::shared_ptr<detail::GateSlot> slot)
{
  impl_->listener->delivery.enable(std::move(self), std::move(slot));
}

bool SubscriptionBase::is_ready()
{
  // The hint alone: asking the reader takes its lock, which the DDS thread that just woke the
  // executor still holds, so the executor would sleep on it once more. take() clears the hint
  // only when it saw the reader drained; a stale hint costs one take that finds nothing.
  return impl_->listener->arrivals_.load() != 0;
}

bool SubscriptionBase::take(void * ros_message)
{
  auto & arrivals = impl_->listener->arrivals_;
  uint64_t seen = arrivals.load();
  eprosima::fastdds::dds::SampleInfo info;
  bool got = false;
  while (!got && impl_->reader->take_next_sample(ros_message, &info) == ReturnCode_t::RETCODE_OK) {
    got = info.valid_data;
  }
  // Drained: clear the hint unless a sample arrived meanwhile (then it stays set).
  if (impl_->reader->get_unread_count() == 0) {
    arrivals.compare_exchange_strong(seen, 0);
  }
  return got;
}

}  // namespace rclcpp
