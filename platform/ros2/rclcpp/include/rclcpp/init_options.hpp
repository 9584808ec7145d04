#ifndef RCLCPP__INIT_OPTIONS_HPP_
#define RCLCPP__INIT_OPTIONS_HPP_

#include <cstddef>
#include <optional>

namespace rclcpp
{

class InitOptions
{
public:
  // A signal (SIGINT/SIGTERM) shuts this context down.
  bool shutdown_on_signal = true;

  InitOptions() = default;

  InitOptions & auto_initialize_logging(bool initialize_logging)
  {
    initialize_logging_ = initialize_logging;
    return *this;
  }
  bool auto_initialize_logging() const {return initialize_logging_;}

  // Overrides ROS_DOMAIN_ID for this context.
  void set_domain_id(size_t domain_id) {domain_id_ = domain_id;}
  // ROS_DOMAIN_ID (or 0) when no id was set.
  size_t get_domain_id() const;
  bool has_domain_id() const {return domain_id_.has_value();}

private:
  bool initialize_logging_ = true;
  std::optional<size_t> domain_id_;
};

}  // namespace rclcpp

#endif  // RCLCPP__INIT_OPTIONS_HPP_
