#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/init_options.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{
namespace detail
{
class Participant;
class WakeSignal;
struct Arguments;
}  // namespace detail

// One initialised ROS session: its domain, its DDS participant (made on first use) and its
// shutdown state. Executors and sleeps of the context wake when it shuts down.
class Context : public std::enable_shared_from_this<Context>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Context)

  using OnShutdownCallback = std::function<void ()>;
  using PreShutdownCallback = std::function<void ()>;

  Context();
  virtual ~Context();
  Context(const Context &) = delete;
  Context & operator=(const Context &) = delete;

  // Throws std::runtime_error if already initialised and not shut down,
  // exceptions::RCLInvalidROSArgsError for a ROS argument rcl refuses and
  // exceptions::UnknownROSArgsError for an unknown one inside --ros-args.
  virtual void init(
    int argc, char const * const * argv, const rclcpp::InitOptions & init_options = InitOptions());

  // Initialised and not yet shut down.
  bool is_valid() const;
  const rclcpp::InitOptions & get_init_options() const;
  size_t get_domain_id() const;
  // Arguments given to init(), argv[0] included.
  std::vector<std::string> get_arguments() const;

  std::string shutdown_reason() const;
  // Runs the pre-shutdown callbacks, marks the context invalid, runs the on-shutdown callbacks
  // and wakes every waiter. False if it was not valid.
  virtual bool shutdown(const std::string & reason);

  OnShutdownCallback on_shutdown(OnShutdownCallback callback);
  void add_pre_shutdown_callback(PreShutdownCallback callback);

  // Sleeps, returning early (false) when the context shuts down.
  bool sleep_for(const std::chrono::nanoseconds & nanoseconds);
  // Wakes every sleep_for of this context.
  void interrupt_all_sleep_for();

  // --- internal: used by nodes, entities and executors ---
  std::shared_ptr<detail::WakeSignal> wake_signal() const {return wake_;}
  // The parsed arguments of init(), for remapping and parameter overrides.
  std::shared_ptr<const detail::Arguments> global_arguments() const;
  // The context's DDS participant, created on first call; throws when the context is invalid.
  std::shared_ptr<detail::Participant> participant();

private:
  mutable std::mutex mutex_;
  std::condition_variable sleep_cv_;
  bool valid_ = false;
  rclcpp::InitOptions init_options_;
  size_t domain_id_ = 0;
  std::vector<std::string> arguments_;
  std::shared_ptr<const detail::Arguments> global_arguments_;
  std::string enclave_ = "/";
  std::string shutdown_reason_;
  std::vector<OnShutdownCallback> on_shutdown_callbacks_;
  std::vector<PreShutdownCallback> pre_shutdown_callbacks_;
  std::shared_ptr<detail::WakeSignal> wake_;
  std::shared_ptr<detail::Participant> participant_;
};

namespace contexts
{
// The context used when none is given (rclcpp::init initialises it).
Context::SharedPtr get_global_default_context();
using DefaultContext = Context;
}  // namespace contexts

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
