#include "rclcpp/subscription_base.hpp"

#include <atomic>
#include <thread>

#include "rclcpp/detail/names.hpp"
#include "rclcpp/detail/participant.hpp"
#include "rclcpp/detail/qos.hpp"
#include "rclcpp/detail/executor_gate.hpp"
#include "rclcpp/detail/wake_signal.hpp"
#include "rclcpp/logging.hpp"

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
  : wake_(std::move(wake)), hook_(std::move(hook)) {}

  void on_data_available(eprosima::fastdds::dds::DataReader *) override
  {
    arrivals_.fetch_add(1);
    if (direct_.load()) {
      deliver();
      return;
    }
    hand_over(*wake_);
  }

  void enable_direct(std::weak_ptr<Waitable> self, std::shared_ptr<detail::GateSlot> slot)
  {
    self_ = std::move(self);
    slot_ = std::move(slot);
    direct_.store(true);
  }

  // Nonzero while samples may be unread: lets is_ready() skip the reader's lock when idle.
  std::atomic<uint64_t> arrivals_{0};
  // The DDS thread running a callback here, if any.
  std::atomic<std::thread::id> delivering_{};

private:
  void hand_over(detail::WakeSignal & wake)
  {
    hook_->announce();
    wake.notify();
  }

  // Runs what has arrived if the executor is idle; otherwise, or for what is left, wakes it.
  void deliver()
  {
    auto self = self_.lock();
    auto gate = slot_->get();
    auto wake = wake_;  // the listener itself may go with the subscription below
    if (!self || !gate || !gate->try_claim()) {
      hand_over(*wake);  // the executor takes it
      return;
    }
    delivering_.store(std::this_thread::get_id());
    auto group = self->get_callback_group();
    const bool exclusive = group && group->type() == CallbackGroupType::MutuallyExclusive;
    if (!self->in_use().exchange(true)) {
      if (!exclusive || !group->busy().exchange(true)) {
        // What has arrived, but not without end: a flood goes back to the executor.
        for (int k = 0; k < 16 && self->is_ready(); ++k) {
          try {
            self->execute();
          } catch (const std::exception & e) {
            RCLCPP_ERROR(
              rclcpp::get_logger("rclcpp"), "subscription callback threw on the DDS thread: %s",
              e.what());
          } catch (...) {
            RCLCPP_ERROR(rclcpp::get_logger("rclcpp"), "subscription callback threw on the DDS thread");
          }
        }
        if (exclusive) {
          group->busy().store(false);
        }
      }
      self->in_use().store(false);
    }
    const bool drained = !self->is_ready();
    // If the callback let go of the last other reference, the subscription ends here; its
    // destructor sees delivering_ and leaves the reader to another thread.
    self.reset();
    delivering_.store(std::thread::id());
    gate->release(*wake);
    if (!drained) {
      hand_over(*wake);
    }
  }

  std::shared_ptr<detail::WakeSignal> wake_;
  std::shared_ptr<detail::ReadyHook> hook_;
  std::atomic<bool> direct_{false};
  std::weak_ptr<Waitable> self_;
  std::shared_ptr<detail::GateSlot> slot_;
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
  if (impl_->listener->delivering_.load() == std::this_thread::get_id()) {
    // Inside this reader's own listener (a callback run on the DDS thread dropped the last
    // reference): deleting the reader here would free what the DDS thread returns into.
    // Another thread deletes it; it waits in Fast DDS until the listener call has returned.
    std::thread(
      [impl = std::move(impl_), me = std::this_thread::get_id()] {
        while (impl->listener->delivering_.load() == me) {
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
  impl_->listener->enable_direct(std::move(self), std::move(slot));
}

bool SubscriptionBase::is_ready()
{
  return impl_->listener->arrivals_.load() != 0 && impl_->reader->get_unread_count() > 0;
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
