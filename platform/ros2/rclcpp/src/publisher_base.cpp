/*
 * Ties one publisher to one Fast DDS DataWriter, created through the context's participant in the
 * constructor and deleted in the destructor. Everything in between goes through that writer:
 * messages out, the matched count, the QoS in force and waits for acknowledgement. The state sits
 * in Impl, where the writer is a raw pointer owned by the participant's create and delete calls.
 */
#include "rclcpp/publisher_base.hpp"

#include "rclcpp/detail/names.hpp"
#include "rclcpp/detail/participant.hpp"
#include "rclcpp/detail/qos.hpp"
#include "rclcpp/exceptions.hpp"

namespace rclcpp
{

namespace
{
class IncompatibleQosListener : public eprosima::fastdds::dds::DataWriterListener
{
public:
  IncompatibleQosListener(std::string logger, std::string topic)
  : logger_(std::move(logger)), topic_(std::move(topic)) {}

  void on_offered_incompatible_qos(
    eprosima::fastdds::dds::DataWriter *,
    const eprosima::fastdds::dds::OfferedIncompatibleQosStatus & status) override
  {
    detail::warn_incompatible_subscription(logger_, topic_, status.last_policy_id);
  }

private:
  const std::string logger_, topic_;
};
}  // namespace

struct PublisherBase::Impl
{
  // The writer gets this as a raw pointer, so it must stay alive until delete_writer has run.
  std::unique_ptr<IncompatibleQosListener> listener;
  Context::SharedPtr context;
  std::shared_ptr<detail::Participant> participant;
  std::string topic_name;
  eprosima::fastdds::dds::DataWriter * writer = nullptr;
};

PublisherBase::PublisherBase(
  Context::SharedPtr context, const std::string & topic_name,
  const rosidl_message_type_support_t * type_support, const QoS & qos,
  const std::string & logger_name)
: impl_(std::make_unique<Impl>())
{
  impl_->context = context;
  impl_->participant = context->participant();
  impl_->topic_name = topic_name;
  const auto & profile = qos.get_rmw_qos_profile();
  // Only the DDS side sees the mapped name; get_topic_name and error texts keep the ROS name.
  const std::string dds_topic = profile.avoid_ros_namespace_conventions ? topic_name :
    detail::dds_topic_name("rt", topic_name);
  impl_->listener = std::make_unique<IncompatibleQosListener>(logger_name, topic_name);
  impl_->writer = impl_->participant->create_writer(
    dds_topic, detail::message_members(type_support), profile, impl_->listener.get(),
    eprosima::fastdds::dds::StatusMask::offered_incompatible_qos());
}

PublisherBase::~PublisherBase()
{
  // Runs before impl_ is destroyed, while the participant and the listener still exist.
  impl_->participant->delete_writer(impl_->writer);
}

const char * PublisherBase::get_topic_name() const {return impl_->topic_name.c_str();}

size_t PublisherBase::get_subscription_count() const
{
  eprosima::fastdds::dds::PublicationMatchedStatus status;
  impl_->writer->get_publication_matched_status(status);
  // current_count drops again when a reader leaves, unlike a running total.
  return static_cast<size_t>(status.current_count);
}

rclcpp::QoS PublisherBase::get_actual_qos() const
{
  // Read back from the writer, so it shows what the writer uses and not what the caller asked for.
  const auto profile = detail::profile_from(impl_->writer->get_qos());
  return rclcpp::QoS(QoSInitialization::from_rmw(profile), profile);
}

eprosima::fastdds::dds::DataWriter * PublisherBase::get_dds_writer() const {return impl_->writer;}

bool PublisherBase::wait_for_all_acked_nanoseconds(std::chrono::nanoseconds timeout) const
{
  // A negative timeout waits without limit. Otherwise it is split: 1500000000 ns becomes 1 s and
  // 500000000 ns.
  eprosima::fastrtps::Duration_t wait = eprosima::fastrtps::c_TimeInfinite;
  if (timeout >= std::chrono::nanoseconds::zero()) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    wait = eprosima::fastrtps::Duration_t(
      static_cast<int32_t>(s.count()), static_cast<uint32_t>((timeout - s).count()));
  }
  // Fast DDS answers a time-out with RETCODE_ERROR.
  return impl_->writer->wait_for_acknowledgments(wait) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
}

void PublisherBase::do_publish(const void * ros_message)
{
  if (!impl_->writer->write(const_cast<void *>(ros_message))) {
    // The context is asked only after a failed write, so a normal publish doesn't pay for the
    // check.
    if (!impl_->context->is_valid()) {
      return;  // publishing during shutdown is not an error
    }
    throw exceptions::RCLError("failed to publish message on " + impl_->topic_name);
  }
}

}  // namespace rclcpp
