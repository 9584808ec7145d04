/*
 * Runs the callbacks of a set of nodes, on the calling thread or on several. Entities that
 * announce themselves wait in the gate's queue, while others, such as timers, are polled; both
 * ways end in try_execute(), which takes the entity and its mutually exclusive group before
 * running anything. run_one() runs one callback and sleeps on the gate's signal when there is
 * none, while run_ready() makes a single round without sleeping. The gate also counts active
 * threads, so that a DDS thread can run a callback itself while the executor sleeps.
 */
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "rclcpp/detail/handoff_probe.hpp"
#include "rclcpp/detail/wake_signal.hpp"
#include "rclcpp/executors.hpp"

namespace rclcpp
{

using steady = std::chrono::steady_clock;

std::string to_string(const FutureReturnCode & return_code)
{
  switch (return_code) {
    case FutureReturnCode::SUCCESS: return "SUCCESS (0)";
    case FutureReturnCode::INTERRUPTED: return "INTERRUPTED (1)";
    case FutureReturnCode::TIMEOUT: return "TIMEOUT (2)";
  }
  return "UNKNOWN";
}

std::ostream & operator<<(std::ostream & os, const FutureReturnCode & return_code)
{
  return os << to_string(return_code);
}

Executor::Executor(const rclcpp::ExecutorOptions & options)
: context_(options.context ? options.context : contexts::get_global_default_context()),
  gate_(std::make_shared<detail::ExecutorGate>())
{
  context_->wake_signal()->add_follower(&gate_->signal());
}

Executor::~Executor()
{
  // Nodes may outlive the executor: their slot and flag are reset so that announcements no longer
  // go to this gate and another executor can take them.
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  context_->wake_signal()->remove_follower(&gate_->signal());
  for (auto & w : nodes_) {
    if (auto n = w.lock()) {
      n->gate_slot()->clear_if(gate_.get());
      n->get_associated_with_executor_atomic().store(false);
    }
  }
}

namespace
{

// An executor thread counts as active (running callbacks, or looking for them) for the
// lifetime of this guard, and as idle while it sleeps in between.
class ActiveGuard
{
public:
  // May block: enter_active() waits while a DDS thread has claimed the gate to run a callback
  // itself.
  ActiveGuard(detail::ExecutorGate & gate, detail::WakeSignal & signal)
  : gate_(gate), signal_(signal) {gate_.enter_active(signal_);}
  ~ActiveGuard() {gate_.leave_active();}
  ActiveGuard(const ActiveGuard &) = delete;
  ActiveGuard & operator=(const ActiveGuard &) = delete;

  // seen has to be read before looking for work, so that a notify during the search ends the wait
  // at once. While the thread counts as idle a DDS thread can claim the gate, and idle_to_active()
  // waits until that claim is released.
  void wait(uint64_t seen)
  {
    gate_.active_to_idle();
    signal_.wait(seen);
    gate_.idle_to_active(signal_);
    KORVA_PROBE_MARK(kActive);
  }
  void wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline)
  {
    gate_.active_to_idle();
    signal_.wait_until(seen, deadline);
    gate_.idle_to_active(signal_);
    KORVA_PROBE_MARK(kActive);
  }

private:
  detail::ExecutorGate & gate_;
  detail::WakeSignal & signal_;
};

}  // namespace

void Executor::add_node(rclcpp::Node::SharedPtr node_ptr, bool notify)
{
  // The exchange decides between two executors adding the same node at once: the second one throws
  // before it has changed anything else.
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(
      std::string("Node '") + node_ptr->get_fully_qualified_name() +
      "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // An executor follows the context of its nodes; its signal follows the context's.
    if (nodes_.empty() && context_ != node_ptr->get_context()) {
      context_->wake_signal()->remove_follower(&gate_->signal());
      context_ = node_ptr->get_context();
      context_->wake_signal()->add_follower(&gate_->signal());
    }
    nodes_.push_back(node_ptr);
  }
  // The slot comes first: an entity that became ready without a gate was not queued, and the sweep
  // can announce it only through the slot.
  node_ptr->gate_slot()->set(gate_);
  gate_->request_sweep();
  if (notify) {
    wake()->notify();
  }
}

void Executor::remove_node(rclcpp::Node::SharedPtr node_ptr, bool notify)
{
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ) {
      auto n = it->lock();
      if (!n || n == node_ptr) {
        found = found || n == node_ptr;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!found) {
    throw std::runtime_error("Node needs to be associated with this executor.");
  }
  // Entries of this node may still be in the queue; run_queued() drops them because their hook no
  // longer belongs to this gate.
  node_ptr->gate_slot()->clear_if(gate_.get());
  node_ptr->get_associated_with_executor_atomic().store(false);
  if (notify) {
    wake()->notify();
  }
}

std::shared_ptr<detail::WakeSignal> Executor::wake() const
{
  return gate_->signal_ptr();
}

void Executor::collect(std::vector<Waitable::SharedPtr> & out, bool all)
{
  out.clear();
  // Reused per thread: collecting runs once per callback and must not allocate each time.
  thread_local std::vector<rclcpp::Node::SharedPtr> nodes;
  nodes.clear();
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    for (auto & w : nodes_) {
      if (auto n = w.lock()) {
        nodes.push_back(std::move(n));
      }
    }
  }
  for (auto & n : nodes) {
    n->collect_waitables(out, all);
  }
  nodes.clear();
}

void Executor::sweep()
{
  std::vector<Waitable::SharedPtr> all;
  collect(all, true);
  for (auto & w : all) {
    if (w->announces_ready()) {
      // A stale mark (left by an executor the node was in before) would stop announcing.
      w->ready_hook()->clear();
      if (w->is_ready()) {
        w->ready_hook()->announce();
      }
    }
  }
}

// Callers pass the queue length as the limit, so a pass ends even if callbacks keep queueing work:
// with 5 entries, one that is announced again lands behind them and waits for the next pass.
// Without all, the first entity executed ends it.
size_t Executor::run_queued(size_t limit, bool all)
{
  // Local: a callback may spin another executor on this thread. Allocates only when blocked.
  std::vector<std::weak_ptr<Waitable>> blocked;
  size_t ran = 0;
  std::weak_ptr<Waitable> entry;
  for (size_t k = 0; k < limit && gate_->pop(entry); ++k) {
    const Waitable::SharedPtr w = entry.lock();
    entry.reset();
    if (!w) {
      continue;  // dropped while queued
    }
    auto & hook = *w->ready_hook();
    // Cleared before is_ready() is asked. The other way round, a sample arriving between the two
    // would find the mark still set, announce() would return early and nothing would be queued for
    // it.
    hook.clear();
    if (!hook.belongs_to(gate_.get())) {
      continue;  // its node left this executor
    }
    auto group = w->get_callback_group();
    if (group && !group->automatically_add_to_executor_with_node()) {
      continue;
    }
    KORVA_PROBE_MARK(kPopped);
    if (w->in_use().load() || !w->is_ready()) {
      continue;  // the thread running it queues it again if work is left
    }
    KORVA_PROBE_MARK(kChecked);
    if (try_execute(w)) {
      ++ran;
      if (!all) {
        break;
      }
    } else if (w->ready_hook()->mark()) {
      // Its mutually exclusive group is busy: it keeps its place (unless an arrival
      // meanwhile queued it at the back already).
      blocked.push_back(w);
    }
  }
  // Put back in their old order, but without a notify: the thread that holds the group wakes
  // others after its callback when notify_after_execute_ is set.
  if (!blocked.empty()) {
    gate_->push_front(blocked);
  }
  return ran;
}

// Returns false only if the entity or its mutually exclusive group is taken. True means both could
// be had, even if the work turned out to be gone by then.
bool Executor::try_execute(const Waitable::SharedPtr & waitable)
{
  if (waitable->in_use().exchange(true)) {
    return false;
  }
  auto group = waitable->get_callback_group();
  const bool exclusive = group && group->type() == CallbackGroupType::MutuallyExclusive;
  if (exclusive && group->busy().exchange(true)) {
    waitable->in_use().store(false);
    return false;
  }
  struct Release
  {
    const Waitable::SharedPtr & w;
    CallbackGroup * g;
    // Runs on an exception from the callback too; without it the entity and its group would stay
    // blocked for good.
    ~Release()
    {
      if (g) {
        g->busy().store(false);
      }
      w->in_use().store(false);
    }
  };
  {
    Release release{waitable, exclusive ? group.get() : nullptr};
    if (waitable->is_ready()) {
      KORVA_PROBE_MARK(kExecute);
      waitable->execute();
    }
  }
  // Work left (or arrived while it ran, when no second entry was queued): back of the line.
  if (waitable->announces_ready() && waitable->is_ready()) {
    // By now the flags are free. Announced inside the block, the entry could be popped by another
    // thread, found in use and dropped.
    waitable->ready_hook()->announce();
  }
  if (notify_after_execute_) {
    wake()->notify();
  }
  return true;
}

// A negative timeout waits without end, zero makes one pass, and a positive one sets a deadline.
// True means that an entity was executed here or, with direct_since given, that a DDS thread has
// run one since that count.
bool Executor::run_one(std::chrono::nanoseconds timeout, const uint64_t * direct_since)
{
  const auto start = steady::now();
  const auto end = timeout < std::chrono::nanoseconds::zero() ? steady::time_point::max() :
    start + timeout;
  auto signal = wake();
  ActiveGuard active(*gate_, *signal);
  thread_local std::vector<Waitable::SharedPtr> waitables;
  struct Clear
  {
    ~Clear() {waitables.clear();}  // never keep entities alive between calls
  } clear_on_return;
  while (rclcpp::ok(context_)) {
    const uint64_t seen = signal->generation();
    if (direct_since && gate_->direct_runs() != *direct_since) {
      return true;
    }
    if (gate_->take_sweep()) {
      sweep();
    }
    // Queued entities and polled ones (timers) take turns going first.
    const size_t turn = rotation_.fetch_add(1);
    // The turn's lowest bit picks who goes first and the rest picks the start, so each start
    // serves both orders: with 3 polled entities, turns 0 to 5 start at 0, 0, 1, 1, 2, 2.
    const bool queue_first = (turn & 1) == 0;
    if (queue_first && run_queued(gate_->queued(), false) > 0) {
      return true;
    }
    collect(waitables, false);
    auto earliest = end;
    const size_t n = waitables.size();
    // Rotating start so a busy timer cannot starve the others.
    const size_t first = n ? (turn >> 1) % n : 0;
    for (size_t k = 0; k < n; ++k) {
      // A copy: a callback may spin another executor on this thread, which reuses the list.
      const Waitable::SharedPtr w = waitables[(first + k) % n];
      if (w->in_use().load()) {
        continue;
      }
      if (w->is_ready()) {
        if (try_execute(w)) {
          return true;
        }
        // Ready, but it or its group is taken. Its deadline is left out of earliest, as a time
        // already past would make this loop run without sleeping.
        continue;
      }
      earliest = std::min(earliest, w->next_deadline());
    }
    waitables.clear();  // do not keep entities alive while sleeping
    if (!queue_first && run_queued(gate_->queued(), false) > 0) {
      return true;
    }
    const auto now = steady::now();
    if (now >= end || (timeout == std::chrono::nanoseconds::zero())) {
      return false;
    }
    if (timeout < std::chrono::nanoseconds::zero() && !spinning_.load()) {
      return false;
    }
    if (earliest == steady::time_point::max()) {
      active.wait(seen);
    } else if (earliest > now) {
      active.wait_until(seen, earliest);
    }
  }
  return false;
}

// One round without sleeping. The time limit is checked before each polled entity, not between
// queued ones.
size_t Executor::run_ready(steady::time_point until)
{
  auto signal = wake();
  ActiveGuard active(*gate_, *signal);
  if (gate_->take_sweep()) {
    sweep();
  }
  // What is queued now; what it leaves or what arrives meanwhile waits for the next round.
  size_t ran = run_queued(gate_->queued(), true);
  std::vector<Waitable::SharedPtr> waitables;
  collect(waitables, false);
  for (auto & w : waitables) {
    if (!rclcpp::ok(context_) || steady::now() > until) {
      break;
    }
    if (w->is_ready() && try_execute(w)) {
      ++ran;
    }
  }
  return ran;
}

Executor::SpinGuard::SpinGuard(Executor & executor)
: executor_(executor)
{
  // If this throws, the destructor does not run, so the flag stays set for the spin that owns it.
  if (executor_.spinning_.exchange(true)) {
    throw std::runtime_error("spin() called while already spinning");
  }
}

Executor::SpinGuard::~SpinGuard() {executor_.spinning_.store(false);}

void Executor::spin_once(std::chrono::nanoseconds timeout)
{
  SpinGuard guard(*this);
  AwaitGuard awaiting(*this);
  // Counted before the wait, so that a callback run by a DDS thread meanwhile also ends this call.
  const uint64_t direct_since = direct_runs();
  run_one(timeout, &direct_since);
}

void Executor::spin_some(std::chrono::nanoseconds max_duration)
{
  SpinGuard guard(*this);
  const auto until = max_duration > std::chrono::nanoseconds::zero() ?
    steady::now() + max_duration : steady::time_point::max();
  run_ready(until);
}

void Executor::spin_all(std::chrono::nanoseconds max_duration)
{
  if (max_duration < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("max_duration must be greater than or equal to 0");
  }
  SpinGuard guard(*this);
  // Zero means no time limit: rounds go on until one runs nothing or cancel() clears spinning_.
  const auto until = max_duration > std::chrono::nanoseconds::zero() ?
    steady::now() + max_duration : steady::time_point::max();
  while (spinning_.load() && steady::now() < until && run_ready(until) > 0) {
  }
}

// The node is taken off on an exception too; otherwise its flag would stay set and the next
// add_node() would throw. No notify is needed, as this thread looks for work next.
void Executor::spin_node_once(rclcpp::Node::SharedPtr node, std::chrono::nanoseconds timeout)
{
  add_node(node, false);
  try {
    spin_once(timeout);
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(rclcpp::Node::SharedPtr node)
{
  add_node(node, false);
  try {
    spin_some();
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::cancel()
{
  // Cleared before the notify, so that a woken thread sees it and does not go back to an endless
  // sleep.
  spinning_.store(false);
  wake()->notify();
}

namespace executors
{

SingleThreadedExecutor::SingleThreadedExecutor(const rclcpp::ExecutorOptions & options)
: Executor(options) {}

SingleThreadedExecutor::~SingleThreadedExecutor() = default;

void SingleThreadedExecutor::spin()
{
  SpinGuard guard(*this);
  while (rclcpp::ok(context_) && spinning_.load()) {
    run_one(std::chrono::nanoseconds(-1));
  }
}

// Zero threads means one per hardware thread but at least 2, which also covers
// hardware_concurrency() returning 0. The last two arguments have no effect.
MultiThreadedExecutor::MultiThreadedExecutor(
  const rclcpp::ExecutorOptions & options, size_t number_of_threads, bool yield_before_execute,
  std::chrono::nanoseconds timeout)
: Executor(options),
  number_of_threads_(number_of_threads ? number_of_threads :
    std::max<size_t>(2, std::thread::hardware_concurrency()))
{
  (void)yield_before_execute;
  (void)timeout;
  set_notify_after_execute(true);
}

MultiThreadedExecutor::~MultiThreadedExecutor() = default;

void MultiThreadedExecutor::spin()
{
  SpinGuard guard(*this);
  auto loop = [this] {
      while (rclcpp::ok(context_) && spinning_.load()) {
        run_one(std::chrono::nanoseconds(-1));
      }
    };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is one of them: 4 threads means 3 new ones. They are
  // joined before the guard lets another spin begin.
  for (size_t i = 1; i < number_of_threads_; ++i) {
    threads.emplace_back(loop);
  }
  loop();
  for (auto & t : threads) {
    t.join();
  }
}

}  // namespace executors

void spin(rclcpp::Node::SharedPtr node_ptr)
{
  rclcpp::ExecutorOptions options;
  options.context = node_ptr->get_context();
  executors::SingleThreadedExecutor executor(options);
  executor.add_node(node_ptr);
  executor.spin();
  executor.remove_node(node_ptr);
}

void spin_some(rclcpp::Node::SharedPtr node_ptr)
{
  rclcpp::ExecutorOptions options;
  options.context = node_ptr->get_context();
  executors::SingleThreadedExecutor executor(options);
  executor.spin_node_some(node_ptr);
}

}  // namespace rclcpp
