// Contexts, init/shutdown and the signal handlers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/names.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/detail/participant.hpp"
#include "rclcpp/detail/wake_signal.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"
#include "rcutils/logging.h"

namespace rclcpp
{
namespace
{

// Guards g_contexts only. No code here holds it together with a context's mutex_, so the two need
// no lock order.
std::mutex g_registry_mutex;
std::vector<std::weak_ptr<Context>> g_contexts;  // initialised contexts, for signals

void register_context(const Context::SharedPtr & context)
{
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // Dropping expired entries on each registration keeps the list from growing with every context
  // ever made. A context initialised again after shutdown is appended a second time; the repeated
  // shutdown() in signal_thread_main then finds it invalid and returns false.
  g_contexts.erase(
    std::remove_if(
      g_contexts.begin(), g_contexts.end(),
      [](const std::weak_ptr<Context> & w) {return w.expired();}),
    g_contexts.end());
  g_contexts.push_back(context);
}

}  // namespace

// An explicit id wins. Otherwise the environment is consulted on every call, which is why
// Context::init stores the result: a later change of the environment does not move a running
// context to another domain.
size_t InitOptions::get_domain_id() const
{
  return domain_id_ ? *domain_id_ : detail::domain_id_from_env();
}

Context::Context()
: wake_(std::make_shared<detail::WakeSignal>()) {}

// Shutdown callbacks may therefore run inside the destructor. By then the weak_ptr in the registry
// has expired, so the signal thread can no longer pick this context up.
Context::~Context()
{
  if (is_valid()) {
    shutdown("context destructed");
  }
}

void Context::init(int argc, char const * const * argv, const rclcpp::InitOptions & init_options)
{
  std::vector<std::string> arguments;
  // A null argv gives an empty list and a null entry becomes an empty string, since building a
  // std::string from null is undefined.
  for (int i = 0; i < argc && argv; ++i) {
    arguments.emplace_back(argv[i] ? argv[i] : "");
  }
  {
    // Early test, so that a second init fails before it touches the logging setup. The mutex is
    // not held while parsing, hence the same test again before the state is written.
    std::lock_guard<std::mutex> lock(mutex_);
    if (valid_) {
      throw std::runtime_error("context is already initialized");
    }
  }
  auto parsed = std::make_shared<detail::Arguments>();
  try {
    *parsed = detail::parse_arguments(arguments);
  } catch (const detail::ArgumentsError & e) {
    RCUTILS_LOG_ERROR_NAMED("rcl", "Failed to parse global arguments");
    throw exceptions::RCLInvalidROSArgsError(std::string("failed to initialize rcl: ") + e.what());
  }
  const std::string enclave = parsed->enclave ? *parsed->enclave : "/";
  if (auto e = detail::validate_enclave_name(enclave)) {
    throw exceptions::RCLError(
            "failed to initialize rcl: Enclave name is not valid: '" + e->reason +
            "'. Invalid index: " + std::to_string(e->index));
  }
  // Logging is set up before unknown ROS arguments are rejected, so it stays configured even when
  // the next check throws.
  if (init_options.auto_initialize_logging()) {
    if (rcutils_logging_initialize() != RCUTILS_RET_OK) {
      throw std::runtime_error("could not initialize logging");
    }
    detail::configure_logging(*parsed);
  }
  if (!parsed->unparsed_ros_args.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(parsed->unparsed_ros_args));
  }
  {
    // All fields change under one lock and after the argument checks, so a rejected command line
    // leaves the context as it was. Clearing participant_ makes the next participant() call build
    // one with the new domain and enclave.
    std::lock_guard<std::mutex> lock(mutex_);
    if (valid_) {
      throw std::runtime_error("context is already initialized");
    }
    init_options_ = init_options;
    domain_id_ = init_options.get_domain_id();
    arguments_ = std::move(arguments);
    global_arguments_ = parsed;
    enclave_ = enclave;
    shutdown_reason_.clear();
    participant_.reset();
    valid_ = true;
  }
  // Called after mutex_ is released. shared_from_this() requires that a shared_ptr already owns
  // the context; one on the stack would throw here.
  register_context(shared_from_this());
}

// Each init stores a newly parsed object instead of editing the old one, so a caller may keep this
// pointer across a shutdown and another init.
std::shared_ptr<const detail::Arguments> Context::global_arguments() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return global_arguments_;
}

bool Context::is_valid() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

const rclcpp::InitOptions & Context::get_init_options() const {return init_options_;}

size_t Context::get_domain_id() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return domain_id_;
}

std::vector<std::string> Context::get_arguments() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return arguments_;
}

std::string Context::shutdown_reason() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_reason_;
}

// Works in two phases: pre-shutdown callbacks run while the context is still valid, on-shutdown
// callbacks after it has become invalid. Both lists are copied and run without mutex_, so a
// callback may call is_valid() or register others without deadlock. The lists are not cleared, so
// they run again if the context is initialised and shut down once more.
bool Context::shutdown(const std::string & reason)
{
  std::vector<PreShutdownCallback> pre;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) {
      return false;
    }
    pre = pre_shutdown_callbacks_;
  }
  for (auto & cb : pre) {
    cb();
  }
  std::vector<OnShutdownCallback> on;
  std::shared_ptr<detail::Participant> participant;  // gone once its last entity is
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread, or a pre-shutdown callback, may have completed a shutdown while the mutex
    // was free. Only the call that flips valid_ goes on to the second phase and returns true.
    if (!valid_) {
      return false;
    }
    valid_ = false;
    shutdown_reason_ = reason;
    on = on_shutdown_callbacks_;
    // Moving the reference into a local delays its release until the function returns, after the
    // callbacks and wake-ups and outside the lock.
    participant = std::move(participant_);
  }
  for (auto & cb : on) {
    cb();
  }
  // Must follow valid_ = false, because sleepers test that flag when woken and would otherwise go
  // back to waiting.
  interrupt_all_sleep_for();
  wake_->notify();
  return true;
}

Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback)
{
  std::lock_guard<std::mutex> lock(mutex_);
  on_shutdown_callbacks_.push_back(callback);
  return callback;
}

void Context::add_pre_shutdown_callback(PreShutdownCallback callback)
{
  std::lock_guard<std::mutex> lock(mutex_);
  pre_shutdown_callbacks_.push_back(std::move(callback));
}

// Returns true after the full duration and false once the context is invalid, which for a context
// never initialised is at once. A wake-up without shutdown does not shorten the sleep, since the
// predicate looks only at valid_.
bool Context::sleep_for(const std::chrono::nanoseconds & nanoseconds)
{
  std::unique_lock<std::mutex> lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + nanoseconds;
  sleep_cv_.wait_until(lock, until, [this] {return !valid_;});
  return valid_;
}

void Context::interrupt_all_sleep_for()
{
  {
    // Passing through the mutex once ensures that a sleeper which has just tested its predicate is
    // really waiting, so the notification cannot fall in between and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
  }
  sleep_cv_.notify_all();
}

// Created on first use. The mutex stays held during construction so that concurrent callers share
// one participant; its constructor must therefore not call back into the locking methods of this
// context.
std::shared_ptr<detail::Participant> Context::participant()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) {
    throw std::runtime_error("context is not initialized or was shut down");
  }
  if (!participant_) {
    participant_ = std::make_shared<detail::Participant>(domain_id_, enclave_);
  }
  return participant_;
}

namespace contexts
{
Context::SharedPtr get_global_default_context()
{
  static Context::SharedPtr context = std::make_shared<Context>();
  return context;
}
}  // namespace contexts

// ---- signals ----
// The handler only writes the signal number to a pipe (async-signal-safe); a thread of ours
// does the shutdown. A handler installed before init is called after ours.

namespace
{

// Serialises install, uninstall and the queries. on_signal reads g_pipe and the old actions
// without it, because locking a mutex is not async-signal-safe; the order of steps in install and
// uninstall has to make up for that.
std::mutex g_signal_mutex;
bool g_installed = false;
SignalHandlerOptions g_signal_options = SignalHandlerOptions::None;
struct sigaction g_old_int;
struct sigaction g_old_term;
int g_pipe[2] = {-1, -1};
std::thread g_signal_thread;

void call_old(const struct sigaction & old, int signum, siginfo_t * info, void * ctx)
{
  // SA_SIGINFO tells which of the two handler fields is in use. Default and ignore are not
  // functions to call, so with our handler in place SIGINT no longer ends the process by itself.
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) {
      old.sa_sigaction(signum, info, ctx);
    }
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler) {
    old.sa_handler(signum);
  }
}

void on_signal(int signum, siginfo_t * info, void * ctx)
{
  // write() and the chained handler may change errno, which the interrupted code could be about to
  // read.
  const int saved_errno = errno;
  const unsigned char b = static_cast<unsigned char>(signum);
  if (g_pipe[1] >= 0) {
    ssize_t n = write(g_pipe[1], &b, 1);
    (void)n;
  }
  call_old(signum == SIGINT ? g_old_int : g_old_term, signum, info, ctx);
  errno = saved_errno;
}

void signal_thread_main(int read_fd)
{
  unsigned char b;
  while (true) {
    ssize_t n = read(read_fd, &b, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero is free to serve as the stop byte because no signal has that number; SIGINT, for
    // example, arrives as 2.
    if (n <= 0 || b == 0) {
      close(read_fd);  // the thread owns the read end
      return;  // pipe closed or stop byte
    }
    RCLCPP_INFO(rclcpp::get_logger("rclcpp"), "signal_handler(signum=%d)", static_cast<int>(b));
    // Strong references keep the contexts alive during shutdown, and collecting them first means
    // the callbacks run without g_registry_mutex, so they may initialise another context.
    std::vector<Context::SharedPtr> contexts;
    {
      std::lock_guard<std::mutex> lock(g_registry_mutex);
      for (auto & w : g_contexts) {
        if (auto c = w.lock()) {
          contexts.push_back(c);
        }
      }
    }
    for (auto & c : contexts) {
      if (c->get_init_options().shutdown_on_signal) {
        c->shutdown("signal handler");
      }
    }
  }
}

void install_one(int signum, struct sigaction * old)
{
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  // SA_ONSTACK uses a thread's alternate stack if it has one. SA_RESTART is not set, so blocking
  // calls interrupted by the signal can fail with EINTR.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(signum, &sa, old);
}

}  // namespace

bool install_signal_handlers(SignalHandlerOptions signal_handler_options)
{
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  // While handlers are installed, a call with different options changes nothing; they must be
  // uninstalled first.
  if (g_installed || signal_handler_options == SignalHandlerOptions::None) {
    return false;
  }
  // The pipe comes before the handlers, so on_signal finds an open write end. A signal that
  // arrives before the thread starts waits in the pipe as a byte.
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("could not create the signal pipe");
  }
  g_old_int = {};
  g_old_term = {};
  if (signal_handler_options == SignalHandlerOptions::All ||
    signal_handler_options == SignalHandlerOptions::SigInt)
  {
    install_one(SIGINT, &g_old_int);
  }
  if (signal_handler_options == SignalHandlerOptions::All ||
    signal_handler_options == SignalHandlerOptions::SigTerm)
  {
    install_one(SIGTERM, &g_old_term);
  }
  g_signal_thread = std::thread(signal_thread_main, g_pipe[0]);
  g_signal_options = signal_handler_options;
  g_installed = true;
  return true;
}

bool signal_handlers_installed()
{
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  return g_installed;
}

SignalHandlerOptions get_current_signal_handler_options()
{
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  return g_signal_options;
}

bool uninstall_signal_handlers()
{
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  if (!g_installed) {
    return false;
  }
  // Restore only where our handler is still the one installed.
  auto restore = [](int signum, const struct sigaction & old) {
      struct sigaction cur {};
      sigaction(signum, nullptr, &cur);
      if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == on_signal) {
        sigaction(signum, &old, nullptr);
      }
    };
  // None cannot occur here because g_installed is true, so "not SigTerm" means SigInt or All, and
  // the test below mirrors it.
  if (g_signal_options != SignalHandlerOptions::SigTerm) {
    restore(SIGINT, g_old_int);
  }
  if (g_signal_options != SignalHandlerOptions::SigInt) {
    restore(SIGTERM, g_old_term);
  }
  // Sent after the handlers are restored. The pipe keeps order, so signal bytes queued earlier are
  // still handled before the thread stops.
  const unsigned char stop = 0;
  ssize_t n = write(g_pipe[1], &stop, 1);
  (void)n;
  // A thread cannot join itself; std::thread::join would throw.
  if (g_signal_thread.get_id() == std::this_thread::get_id()) {
    // rclcpp::shutdown() called from an on-shutdown callback run by a signal: the thread ends
    // on the stop byte by itself.
    g_signal_thread.detach();
    close(g_pipe[1]);
  } else {
    g_signal_thread.join();
    close(g_pipe[1]);
  }
  // A handler installed after ours may have saved on_signal and still call it. With -1 it skips
  // the write and only passes the signal on.
  g_pipe[0] = g_pipe[1] = -1;
  g_installed = false;
  g_signal_options = SignalHandlerOptions::None;
  return true;
}

namespace
{
// The signal thread must be joined before static destruction ends the process.
struct SignalCleanup
{
  // Being defined after g_signal_thread, this object is destroyed first. A std::thread still
  // joinable at its own destruction would call std::terminate.
  ~SignalCleanup() {uninstall_signal_handlers();}
} g_signal_cleanup;
}  // namespace

void init(
  int argc, char const * const * argv, const InitOptions & init_options,
  SignalHandlerOptions signal_handler_options)
{
  // If this throws, no handlers are installed.
  contexts::get_global_default_context()->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

std::vector<std::string> remove_ros_arguments(int argc, char const * const * argv)
{
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv; ++i) {
    arguments.emplace_back(argv[i] ? argv[i] : "");
  }
  try {
    // Unknown ROS arguments are not reported here, unlike in Context::init, which throws for them.
    return detail::parse_arguments(arguments).unparsed_args;
  } catch (const detail::ArgumentsError & e) {
    throw exceptions::RCLInvalidROSArgsError(std::string("failed to parse arguments: ") + e.what());
  }
}

std::vector<std::string> init_and_remove_ros_arguments(
  int argc, char const * const * argv, const InitOptions & init_options)
{
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

bool ok(Context::SharedPtr context)
{
  if (!context) {
    context = contexts::get_global_default_context();
  }
  return context->is_valid();
}

bool shutdown(Context::SharedPtr context, const std::string & reason)
{
  auto default_context = contexts::get_global_default_context();
  if (!context) {
    context = default_context;
  }
  const bool ret = context->shutdown(reason);
  // Runs even when ret is false, so calling this after a signal has already shut the default
  // context down still removes the handlers. Shutting down another context leaves them in place.
  if (context == default_context) {
    uninstall_signal_handlers();
  }
  return ret;
}

void on_shutdown(std::function<void ()> callback, Context::SharedPtr context)
{
  if (!context) {
    context = contexts::get_global_default_context();
  }
  context->on_shutdown(std::move(callback));
}

bool sleep_for(const std::chrono::nanoseconds & nanoseconds, Context::SharedPtr context)
{
  if (!context) {
    context = contexts::get_global_default_context();
  }
  return context->sleep_for(nanoseconds);
}

}  // namespace rclcpp
