#include "rclcpp/subscription_base.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "rclcpp/detail/names.hpp"
#include "rclcpp/detail/participant.hpp"
#include "rclcpp/detail/qos.hpp"
#include "rclcpp/detail/executor_gate.hpp"
#include "rclcpp/detail/handoff_probe.hpp"
#include "rclcpp/detail/message_type.hpp"
#include "rclcpp/detail/wake_signal.hpp"

namespace rclcpp
{
namespace
{

using eprosima::fastdds::dds::DataReader;
using eprosima::fastdds::dds::SampleInfo;

// Takes the oldest sample with data into message, past any without (disposals, malformed ones).
bool take_valid(DataReader & reader, void * message)
{
  SampleInfo info;
  while (reader.take_next_sample(message, &info) == ReturnCode_t::RETCODE_OK) {
    if (info.valid_data) {
      return true;
    }
  }
  return false;
}

// Samples the listener took, oldest first, and spare messages to decode the next ones into (a
// const-reference callback hands its message back, so images keep their buffers).
class Inbox
{
public:
  explicit Inbox(SubscriptionBase::MessageAllocator allocator)
  : allocator_(allocator) {}

  // Before the reader exists: how many samples it holds at most (and spares it keeps).
  void set_capacity(size_t n)
  {
    ring_.clear();
    for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
      ring_.emplace_back(nullptr, SubscriptionBase::MessageDeleter{allocator_.free});
    }
  }

  // DDS thread, reader's lock held, executor idle: takes the oldest sample into an empty inbox.
  bool fill(DataReader & reader)
  {
    auto message = spare();
    if (take_valid(reader, message.get())) {
      push(std::move(message));
      return true;
    }
    recycle(std::move(message));
    return false;
  }

  // DDS thread, reader's lock held: takes every sample; beyond the capacity the oldest goes,
  // as the reader's own keep-last history would drop it. One lock for all of them.
  void drain(DataReader & reader)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (true) {
      auto message = spare_locked();
      if (!take_valid(reader, message.get())) {
        recycle_locked(std::move(message));
        return;
      }
      push_locked(std::move(message));
    }
  }

  SubscriptionBase::OwnedMessage pop()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_.load() == 0) {
      return none();
    }
    auto message = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    count_.fetch_sub(1);
    return message;
  }
  bool has() const {return count_.load() != 0;}

  SubscriptionBase::OwnedMessage spare()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return spare_locked();
  }
  void recycle(SubscriptionBase::OwnedMessage message)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recycle_locked(std::move(message));
  }

  SubscriptionBase::OwnedMessage none() const {return {nullptr, {allocator_.free}};}

private:
  void push(SubscriptionBase::OwnedMessage message)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    push_locked(std::move(message));
  }
  // The rest under mutex_.
  SubscriptionBase::OwnedMessage spare_locked()
  {
    if (!spares_.empty()) {
      auto message = std::move(spares_.back());
      spares_.pop_back();
      return message;
    }
    return {allocator_.make(), {allocator_.free}};
  }
  void recycle_locked(SubscriptionBase::OwnedMessage message)
  {
    if (spares_.size() < ring_.size()) {
      spares_.push_back(std::move(message));
    }
  }  // one not kept is freed on return
  void push_locked(SubscriptionBase::OwnedMessage message)
  {
    const size_t cap = ring_.size();
    if (count_.load() == cap) {
      recycle_locked(std::move(ring_[head_]));
      head_ = (head_ + 1) % cap;
      count_.fetch_sub(1);
    }
    ring_[(head_ + count_.load()) % cap] = std::move(message);
    count_.fetch_add(1);
  }

  const SubscriptionBase::MessageAllocator allocator_;
  std::mutex mutex_;
  std::vector<SubscriptionBase::OwnedMessage> ring_;  // count_ of them from head_ on
  size_t head_ = 0;
  std::atomic<size_t> count_{0};
  std::vector<SubscriptionBase::OwnedMessage> spares_;
};

// Runs on a DDS thread: wakes the executors, which call back on their own thread; or, for a
// subscription that opted in, runs its callback here while its executor sleeps.
//
// A keep-last subscription of a modest depth has its reader drained here into an inbox of that
// depth, on every arrival: the executor then never takes from the reader (whose lock the DDS
// thread holds while it delivers), and a flood no longer overruns the reader's history while the
// executor takes one sample at a time from it. The inbox keeps the newest, as the history would.
// Other subscriptions (keep all, deep histories, callbacks on the DDS thread) work as follows.
//
// When the executor sleeps, the listener also takes the sample for it. Fast DDS calls the
// listener with the reader's lock held; an executor woken from here that took the sample itself
// would find that lock still held and sleep on it a second time, a second wake-up per sample.
// The take happens under the executor's gate, which no executor thread can pass meanwhile, and
// only into an empty slot: the executor takes from the reader only while active with the slot
// empty, so the slot always holds the oldest sample and order is kept. A busy executor (a
// flood) takes from the reader itself, beside the DDS thread, as before. Large samples (images)
// are taken here too: the sockets' buffers hold the next one's fragments meanwhile, while an
// executor woken to take it would find the reader's lock held and sleep on it again.
class WakeListener : public eprosima::fastdds::dds::DataReaderListener
{
public:
  WakeListener(
    std::shared_ptr<detail::WakeSignal> wake, std::shared_ptr<detail::ReadyHook> hook,
    SubscriptionBase::MessageAllocator allocator, std::string logger, std::string topic)
  : inbox(allocator), delivery(wake, hook), wake_(std::move(wake)), hook_(std::move(hook)),
    logger_(std::move(logger)), topic_(std::move(topic)) {}

  void on_requested_incompatible_qos(
    DataReader *, const eprosima::fastdds::dds::RequestedIncompatibleQosStatus & status) override
  {
    detail::warn_incompatible_publisher(logger_, topic_, status.last_policy_id);
  }

  void on_data_available(DataReader * reader) override
  {
    KORVA_PROBE_MARK(kArrived);
    if (drains && !delivery.direct()) {
      inbox.drain(*reader);
      delivery.arrived();
      KORVA_PROBE_MARK(kLeft);
      return;
    }
    // One call may stand for several samples (a repaired gap): what stays in the reader is
    // hinted.
    if (!take_for_idle_executor(*reader) || reader->get_unread_count() > 0) {
      arrivals_.fetch_add(1);
    }
    delivery.arrived();
    KORVA_PROBE_MARK(kLeft);
  }

  Inbox inbox;
  bool drains = false;  // set before the reader exists
  // Nonzero while samples may be unread in the reader; is_ready() need not take its lock.
  std::atomic<uint64_t> arrivals_{0};
  detail::DirectDelivery delivery;

private:
  bool take_for_idle_executor(DataReader & reader)
  {
    if (delivery.direct() || inbox.has()) {
      return false;
    }
    auto gate = hook_->gate();
    if (!gate || !gate->try_claim()) {
      return false;
    }
    const bool took = inbox.fill(reader);
    gate->release(gate->signal());
    return took;
  }

  std::shared_ptr<detail::WakeSignal> wake_;
  std::shared_ptr<detail::ReadyHook> hook_;
  const std::string logger_, topic_;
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
  const rosidl_message_type_support_t * type_support, const QoS & qos,
  MessageAllocator allocator, const std::string & logger_name)
: impl_(std::make_unique<Impl>())
{
  impl_->participant = context->participant();
  impl_->topic_name = topic_name;
  impl_->listener =
    std::make_unique<WakeListener>(
    context->wake_signal(), ready_hook(), allocator, logger_name, topic_name);
  const auto & profile = qos.get_rmw_qos_profile();
  // Deep or keep-all histories stay in the reader (the inbox holds decoded messages).
  constexpr size_t kDrainedDepth = 100;
  auto & listener = *impl_->listener;
  listener.drains = profile.history == RMW_QOS_POLICY_HISTORY_KEEP_LAST && profile.depth > 0 &&
    profile.depth <= kDrainedDepth;
  listener.inbox.set_capacity(listener.drains ? profile.depth : 1);
  const std::string dds_topic = profile.avoid_ros_namespace_conventions ? topic_name :
    detail::dds_topic_name("rt", topic_name);
  impl_->reader = impl_->participant->create_reader(
    dds_topic, detail::message_members(type_support), profile, impl_->listener.get(),
    eprosima::fastdds::dds::StatusMask::data_available() <<
    eprosima::fastdds::dds::StatusMask::requested_incompatible_qos());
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
  // No asking the reader: that takes its lock, which the DDS thread that just woke the executor
  // still holds. take_message() clears the hint only when it saw the reader drained; a stale
  // hint costs one take that finds nothing.
  auto & listener = *impl_->listener;
  return listener.inbox.has() || listener.arrivals_.load() != 0;
}

SubscriptionBase::OwnedMessage SubscriptionBase::take_message()
{
  auto & listener = *impl_->listener;
  if (listener.inbox.has()) {
    return listener.inbox.pop();
  }
  auto & arrivals = listener.arrivals_;
  uint64_t seen = arrivals.load();
  if (seen == 0) {
    return listener.inbox.none();  // nothing was left in the reader
  }
  auto message = listener.inbox.spare();
  const bool got = take_valid(*impl_->reader, message.get());
  // Drained: clear the hint unless a sample arrived meanwhile (then it stays set).
  if (impl_->reader->get_unread_count() == 0) {
    arrivals.compare_exchange_strong(seen, 0);
  }
  if (!got) {
    listener.inbox.recycle(std::move(message));
    return listener.inbox.none();
  }
  return message;
}

void SubscriptionBase::recycle(OwnedMessage message)
{
  impl_->listener->inbox.recycle(std::move(message));
}

}  // namespace rclcpp
