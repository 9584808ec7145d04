/*
 * Keeps a node's parameters in a map from name to value and descriptor, and guards every change
 * with type checks, range checks and user callbacks. Declarations go through declare_common() and
 * declare_helper(); sets go through as_one_call() to set_parameters_atomically_locked(), which
 * stages implicit declarations, asks the on-set callbacks and then writes the store. commit()
 * finally runs the commit callbacks, and either restores the old entries or sends the queued
 * events. One recursive mutex protects the state, and a per-node flag keeps callbacks from
 * changing parameters while they run.
 */
#include <rclcpp/node_interfaces/node_parameters.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace rclcpp
{
namespace node_interfaces
{

namespace
{

using rcl_interfaces::msg::ParameterDescriptor;
using rcl_interfaces::msg::SetParametersResult;

// In list_parameters() a depth of 0 means no limit.
constexpr uint64_t kDepthRecursive = 0;

// Refuses re-entry from an on-set callback; the flag is per node.
class ModificationGuard
{
public:
  // Must be created with the store's mutex held. That mutex is recursive, so a callback on the
  // same thread gets through it and is stopped by this flag, while other threads wait at the
  // mutex. When the constructor throws, the destructor does not run, so the flag stays down for
  // the outer guard.
  explicit ModificationGuard(bool & enabled) : enabled_(enabled)
  {
    if (!enabled_) {
      throw exceptions::ParameterModifiedInCallbackException(
        "cannot set or declare a parameter, or change the callback from within set callback");
    }
    enabled_ = false;
  }
  ~ModificationGuard() {enabled_ = true;}
  ModificationGuard(const ModificationGuard &) = delete;
  ModificationGuard & operator=(const ModificationGuard &) = delete;

private:
  bool & enabled_;
};

SetParametersResult ok()
{
  SetParametersResult r;
  r.successful = true;
  return r;
}

SetParametersResult refused(const std::string & reason)
{
  SetParametersResult r;
  r.successful = false;
  r.reason = reason;
  return r;
}

// The tolerance is relative to the size of the operands: around 1.0 it is about 4.4e-14. Against
// zero it shrinks along with the other value, so just an exact zero matches; the <= is what lets 0
// equal 0.
bool doubles_equal(double x, double y, double ulp = 100.0)
{
  return std::abs(x - y) <= std::numeric_limits<double>::epsilon() * std::abs(x + y) * ulp;
}

std::string range_reason(const std::string & name, const std::string & kind)
{
  return "Parameter {" + name + "} doesn't comply with " + kind + " range.";
}

std::string type_reason(const std::string & name, const std::string & old_type,
  const std::string & new_type)
{
  return "Wrong parameter type, parameter {" + name + "} is of type {" + old_type +
         "}, setting it to {" + new_type + "} is not allowed.";
}

// Looks at the first range entry only, and only when the value's type matches the kind of range. A
// double checked against a descriptor that has just an integer range passes.
SetParametersResult check_range(const ParameterDescriptor & d, const ParameterValue & value)
{
  if (!d.integer_range.empty() && value.get_type() == PARAMETER_INTEGER) {
    const int64_t v = value.get<int64_t>();
    const auto & r = d.integer_range.at(0);
    // The bounds are valid even when the step does not land on them. With 0 to 10 and step 3, 9
    // and 10 pass and 8 is refused.
    if (v == r.from_value || v == r.to_value) {
      return ok();
    }
    if (v < r.from_value || v > r.to_value) {
      return refused(range_reason(d.name, "integer"));
    }
    if (r.step == 0) {
      return ok();
    }
    // Subtracting as unsigned avoids signed overflow when the range spans more than int64_t can
    // hold. From -5 to 4 the offset is 9, which a step of 3 divides.
    const uint64_t offset = static_cast<uint64_t>(v) - static_cast<uint64_t>(r.from_value);
    if (offset % r.step == 0) {
      return ok();
    }
    return refused(range_reason(d.name, "integer"));
  }
  if (!d.floating_point_range.empty() && value.get_type() == PARAMETER_DOUBLE) {
    const double v = value.get<double>();
    const auto & r = d.floating_point_range.at(0);
    if (doubles_equal(v, r.from_value) || doubles_equal(v, r.to_value)) {
      return ok();
    }
    if (v < r.from_value || v > r.to_value) {
      return refused(range_reason(d.name, "floating point"));
    }
    if (r.step == 0.0) {
      return ok();
    }
    // Rounds to the nearest step and compares with tolerance, since decimal steps are seldom exact
    // in binary. From 0 with step 0.1, 0.3 gives 3 steps and passes, while 0.25 lands on 0.3 and
    // is refused.
    const double steps = std::round((v - r.from_value) / r.step);
    if (doubles_equal(v, r.from_value + steps * r.step)) {
      return ok();
    }
    return refused(range_reason(d.name, "floating point"));
  }
  return ok();
}

// Type first, then range, for each parameter against its (possibly implicit) descriptor.
SetParametersResult check_parameters(
  std::map<std::string, ParameterInfo> & infos, const std::vector<Parameter> & parameters,
  bool allow_undeclared)
{
  for (const Parameter & p : parameters) {
    const std::string & name = p.get_name();
    ParameterDescriptor d;
    auto it = infos.find(name);
    if (it != infos.end()) {
      // A copy, so filling in a missing name below for the error texts does not alter the stored
      // descriptor.
      d = it->second.descriptor;
    } else if (allow_undeclared) {
      // An undeclared name is treated as dynamically typed, so any type is accepted and no range
      // applies.
      d.name = name;
      d.type = p.get_type();
      d.dynamic_typing = true;
    }
    if (d.name.empty()) {
      d.name = name;
    }
    const auto wanted = static_cast<ParameterType>(d.type);
    if (!d.dynamic_typing && wanted != p.get_type()) {
      return refused(type_reason(name, to_string(wanted), to_string(p.get_type())));
    }
    SetParametersResult r = check_range(d, p.get_parameter_value());
    if (!r.successful) {
      return r;
    }
  }
  return ok();
}

// Newest first; a dropped handle unregisters its callback.
template<typename Container>
SetParametersResult call_callbacks(const std::vector<Parameter> & parameters, Container & callbacks)
{
  SetParametersResult result = ok();
  for (auto it = callbacks.begin(); it != callbacks.end(); ) {
    // The locked handle keeps the callback alive while it runs, even if its owner lets go
    // meanwhile.
    auto handle = it->lock();
    if (!handle) {
      it = callbacks.erase(it);
      continue;
    }
    if (handle->callback) {
      // The first refusal ends the walk, so older callbacks do not see a set that a newer one has
      // rejected.
      result = handle->callback(parameters);
      if (!result.successful) {
        return result;
      }
    }
    ++it;
  }
  return result;
}

// Checks, then callbacks, then the write. Nothing is stored until the whole set has been accepted,
// so a refusal leaves infos as it was.
template<typename Container>
SetParametersResult set_common(
  const std::vector<Parameter> & parameters, std::map<std::string, ParameterInfo> & infos,
  Container & callbacks, bool allow_undeclared)
{
  SetParametersResult result = check_parameters(infos, parameters, allow_undeclared);
  if (!result.successful) {
    return result;
  }
  result = call_callbacks(parameters, callbacks);
  if (!result.successful) {
    return result;
  }
  for (const Parameter & p : parameters) {
    ParameterInfo & info = infos[p.get_name()];
    info.descriptor.name = p.get_name();
    // The descriptor's type follows the value, so a dynamically typed parameter reports the type
    // it holds now.
    info.descriptor.type = p.get_type();
    info.value = p.get_parameter_value();
  }
  return result;
}

// Works on a private one-entry map and copies into out only on success, so a refused declaration
// leaves no trace. Bad names, duplicates and a missing static type throw; a wrong type, a range
// violation or a callback's refusal comes back as a result.
template<typename Container>
SetParametersResult declare_helper(
  const std::string & name, ParameterType type, const ParameterValue & default_value,
  ParameterDescriptor descriptor, std::map<std::string, ParameterInfo> & out,
  const std::map<std::string, ParameterValue> & overrides, Container & callbacks,
  rcl_interfaces::msg::ParameterEvent * event, bool ignore_override)
{
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (out.count(name)) {
    throw exceptions::ParameterAlreadyDeclaredException(
      "parameter '" + name + "' has already been declared");
  }
  // A static type comes from the caller or, failing that, from the default value. With neither
  // there is nothing to hold later sets to, so it throws.
  if (!descriptor.dynamic_typing) {
    if (type == PARAMETER_NOT_SET) {
      type = default_value.get_type();
    }
    if (type == PARAMETER_NOT_SET) {
      throw exceptions::InvalidParameterTypeException(
        name, "cannot declare a statically typed parameter with an uninitialized value");
    }
    descriptor.type = type;
  }

  std::map<std::string, ParameterInfo> staged;
  staged[name].descriptor = descriptor;

  ParameterValue value = default_value;
  if (!ignore_override) {
    // An override replaces the default but still has to pass the type check: a string override for
    // an integer parameter is refused in set_common().
    auto o = overrides.find(name);
    if (o != overrides.end()) {
      value = o->second;
    }
  }

  // Declared without a value: the entry is stored, but no callback runs and no event is recorded.
  // An integer parameter declared by type alone keeps the integer type in its descriptor while its
  // value is not set, and get_parameter() treats it as uninitialized.
  if (value.get_type() == PARAMETER_NOT_SET) {
    ParameterInfo & info = staged[name];
    info.descriptor.name = name;
    info.descriptor.type = descriptor.dynamic_typing ? uint8_t(PARAMETER_NOT_SET) : descriptor.type;
    out[name] = info;
    return ok();
  }

  std::vector<Parameter> wrapped{Parameter(name, value)};
  SetParametersResult result = set_common(wrapped, staged, callbacks, false);
  if (!result.successful) {
    return result;
  }
  out[name] = staged.at(name);
  if (event) {
    event->new_parameters.push_back(wrapped[0].to_parameter_msg());
  }
  return result;
}

}  // namespace

NodeParameters::NodeParameters(
  const std::string & node_fqn, const std::map<std::string, ParameterValue> & overrides,
  bool allow_undeclared_parameters, bool automatically_declare_parameters_from_overrides)
: combined_name_(node_fqn), parameter_overrides_(overrides),
  allow_undeclared_(allow_undeclared_parameters)
{
  if (automatically_declare_parameters_from_overrides) {
    ParameterDescriptor descriptor;
    descriptor.dynamic_typing = true;
    for (const auto & kv : parameter_overrides_) {
      if (!has_parameter(kv.first)) {
        // The value is already the override, so looking it up again is skipped. Dynamic typing
        // lets later sets change the type.
        declare_parameter(kv.first, kv.second, descriptor, true);
      }
    }
  }
}

void NodeParameters::set_event_sink(EventSink sink, Clock clock)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  event_sink_ = std::move(sink);
  clock_ = std::move(clock);
}

// Fills in the node name and stamp, then queues the event inside a call or sends it at once
// outside one, as for a declaration. Without a sink the event is dropped.
void NodeParameters::publish(rcl_interfaces::msg::ParameterEvent & event)
{
  if (!event_sink_) {
    return;
  }
  event.node = combined_name_;
  if (clock_) {
    event.stamp = clock_();
  }
  if (call_) {
    call_->events.push_back(event);  // sent once the call is committed
    return;
  }
  event_sink_(event);
}

// Runs fn as one unit with a single commit at the end. A nested call joins the outer one and
// returns ok at once; the real verdict comes from the outermost commit. This is how
// set_parameters() gets one commit for many atomic sets.
SetParametersResult NodeParameters::as_one_call(const std::function<void()> & fn)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (call_) {
    fn();
    return ok();
  }
  Call call;
  call_ = &call;
  try {
    fn();
  } catch (...) {
    // Sets that finished before the exception are still committed. If a is set and b then throws
    // because it is undeclared, a keeps its new value and its event goes out, unless a commit
    // callback refuses it. call_ must be cleared, since it points at a local object.
    call_ = nullptr;
    commit(call);
    throw;
  }
  call_ = nullptr;
  return commit(call);
}

SetParametersResult NodeParameters::commit(Call & call)
{
  SetParametersResult result = ok();
  if (!call.changed.empty()) {
    // The guard ends with this block, before events are sent. It can be taken here because the one
    // in set_parameters_atomically_locked() was released when that returned.
    ModificationGuard guard(parameter_modification_enabled_);
    // Runs oldest first, as handles are appended, unlike the on-set callbacks. Expired handles are
    // skipped here and dropped in remove_on_parameters_commit_callback().
    for (const auto & weak : on_parameters_commit_callback_container_) {
      auto handle = weak.lock();
      if (!handle) {
        continue;
      }
      result = handle->callback(call.changed);
      if (!result.successful) {
        break;
      }
    }
  }
  if (!result.successful) {
    // Rolls back every name the call touched: an entry with a saved value gets it back, and one
    // that did not exist is erased. The queued events are then discarded with the call.
    for (const auto & kv : call.before) {
      if (kv.second) {
        parameters_[kv.first] = *kv.second;
      } else {
        parameters_.erase(kv.first);
      }
    }
    return result;
  }
  if (event_sink_) {
    for (const auto & event : call.events) {
      event_sink_(event);
    }
  }
  return result;
}

// The container holds only a weak pointer, so the caller must keep the returned handle for as long
// as the callback should run.
OnParametersCommitCallbackHandle::SharedPtr NodeParameters::add_on_parameters_commit_callback(
  OnParametersCommitCallbackHandle::OnParametersCommitCallbackType callback)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModificationGuard guard(parameter_modification_enabled_);
  auto handle = std::make_shared<OnParametersCommitCallbackHandle>();
  handle->callback = std::move(callback);
  on_parameters_commit_callback_container_.emplace_back(handle);
  return handle;
}

void NodeParameters::remove_on_parameters_commit_callback(
  const OnParametersCommitCallbackHandle * const handler)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModificationGuard guard(parameter_modification_enabled_);
  // Also sweeps out expired handles. An unknown handler is ignored, whereas
  // remove_on_set_parameters_callback() throws for one.
  on_parameters_commit_callback_container_.remove_if(
    [handler](const OnParametersCommitCallbackHandle::WeakPtr & weak) {
      auto h = weak.lock();
      return !h || h.get() == handler;
    });
}

// Turns a refused result into an exception. Declarations run the on-set callbacks but not the
// commit callbacks, since they do not pass through as_one_call().
const ParameterValue & NodeParameters::declare_common(
  const std::string & name, ParameterType type, const ParameterValue & default_value,
  const ParameterDescriptor & descriptor, bool ignore_override)
{
  rcl_interfaces::msg::ParameterEvent event;
  SetParametersResult result = declare_helper(
    name, type, default_value, descriptor, parameters_, parameter_overrides_,
    on_parameters_set_callback_container_, &event, ignore_override);
  if (!result.successful) {
    // Must stay equal to the start of the text built by type_reason(); this prefix is what selects
    // the type exception over the value exception.
    static const char kTypeError[] = "Wrong parameter type";
    if (result.reason.compare(0, sizeof(kTypeError) - 1, kTypeError) == 0) {
      throw exceptions::InvalidParameterTypeException(name, result.reason);
    }
    throw exceptions::InvalidParameterValueException(
      "parameter '" + name + "' could not be set: " + result.reason);
  }
  if (!event.new_parameters.empty()) {
    publish(event);
  }
  // Map entries do not move when others are added or removed, so the reference stays valid until
  // this parameter is erased.
  return parameters_.at(name).value;
}

const ParameterValue & NodeParameters::declare_parameter(
  const std::string & name, const ParameterValue & default_value,
  const ParameterDescriptor & descriptor, bool ignore_override)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModificationGuard guard(parameter_modification_enabled_);
  // With no explicit type, a static parameter takes the type of its default value.
  return declare_common(name, PARAMETER_NOT_SET, default_value, descriptor, ignore_override);
}

const ParameterValue & NodeParameters::declare_parameter(
  const std::string & name, ParameterType type, const ParameterDescriptor & descriptor,
  bool ignore_override)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModificationGuard guard(parameter_modification_enabled_);
  if (type == PARAMETER_NOT_SET) {
    throw std::invalid_argument(
      "declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET");
  }
  // An explicit type and dynamic typing contradict each other, so the combination is rejected
  // before anything is declared.
  if (descriptor.dynamic_typing) {
    throw std::invalid_argument(
      "declare_parameter(): cannot declare parameter of specific type and pass descriptor"
      "with `dynamic_typing=true`");
  }
  return declare_common(name, type, ParameterValue(), descriptor, ignore_override);
}

void NodeParameters::undeclare_parameter(const std::string & name)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModificationGuard guard(parameter_modification_enabled_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(
      "cannot undeclare parameter '" + name + "' which has not yet been declared");
  }
  // Checked before the typing rule, so a parameter that is both read-only and statically typed
  // reports the read-only error.
  if (it->second.descriptor.read_only) {
    throw exceptions::ParameterImmutableException(
      "cannot undeclare parameter '" + name + "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw exceptions::InvalidParameterTypeException(
      name, "cannot undeclare a statically typed parameter");
  }
  parameters_.erase(it);
}

bool NodeParameters::has_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return parameters_.count(name) != 0;
}

std::vector<SetParametersResult>
NodeParameters::set_parameters(const std::vector<Parameter> & parameters)
{
  std::vector<SetParametersResult> results;
  results.reserve(parameters.size());
  const SetParametersResult committed = as_one_call([&] {
      for (const auto & p : parameters) {
        // Each parameter is its own set, so one refusal does not stop the rest. An exception does,
        // and then no results are returned.
        results.push_back(set_parameters_atomically({p}));
      }
    });
  // A refused commit undoes all of them, so entries that had succeeded take the commit's reason;
  // earlier refusals keep their own.
  if (!committed.successful) {
    for (auto & r : results) {
      if (r.successful) {
        r = committed;
      }
    }
  }
  return results;
}

SetParametersResult NodeParameters::set_parameters_atomically(const std::vector<Parameter> & parameters)
{
  SetParametersResult result;
  const SetParametersResult committed =
    as_one_call([&] {result = set_parameters_atomically_locked(parameters);});
  if (result.successful && !committed.successful) {
    return committed;
  }
  return result;
}

// Requires the mutex to be held and call_ to be set, which as_one_call() sees to. Undeclared names
// and read-only parameters are turned away before anything is written.
SetParametersResult NodeParameters::set_parameters_atomically_locked(
  const std::vector<Parameter> & parameters)
{
  ModificationGuard guard(parameter_modification_enabled_);

  std::vector<const Parameter *> to_declare;
  for (const auto & p : parameters) {
    const std::string & name = p.get_name();
    if (name.empty()) {
      throw exceptions::InvalidParametersException("parameter name must not be empty");
    }
    auto it = parameters_.find(name);
    if (it == parameters_.end()) {
      if (!allow_undeclared_) {
        throw exceptions::ParameterNotDeclaredException(
          "parameter '" + name + "' cannot be set because it was not declared");
      }
      // The pointers refer to the caller's vector, which is not changed during this call.
      to_declare.push_back(&p);
      continue;
    }
    if (it->second.descriptor.read_only) {
      return refused("parameter '" + name + "' cannot be set because it is read-only");
    }
  }

  // Implicit declarations are staged so a later failure leaves the store untouched; the user
  // callbacks then run once with the whole set.
  std::map<std::string, ParameterInfo> staged;
  rcl_interfaces::msg::ParameterEvent event;
  CallbacksContainer no_callbacks;
  ParameterDescriptor dynamic;
  dynamic.dynamic_typing = true;
  SetParametersResult result = ok();
  for (const Parameter * p : to_declare) {
    result = declare_helper(
      p->get_name(), PARAMETER_NOT_SET, p->get_parameter_value(), dynamic, staged,
      parameter_overrides_, no_callbacks, &event, true);
    if (!result.successful) {
      return result;
    }
  }

  const std::vector<Parameter> * to_set = &parameters;
  std::vector<Parameter> copy;
  if (!staged.empty()) {
    copy = parameters;
    for (auto & p : copy) {
      auto s = staged.find(p.get_name());
      if (s != staged.end()) {
        p = Parameter(s->first, s->second.value);
      }
    }
    to_set = &copy;
  }

  std::vector<std::string> to_undeclare;
  for (const auto & p : *to_set) {
    // Setting a declared parameter to an unset value is a request to undeclare it, which only
    // dynamically typed ones allow. If it holds no value already, it stays declared.
    if (p.get_type() != PARAMETER_NOT_SET) {
      continue;
    }
    auto it = parameters_.find(p.get_name());
    if (it != parameters_.end() && it->second.value.get_type() != PARAMETER_NOT_SET) {
      if (!it->second.descriptor.dynamic_typing) {
        return refused("cannot undeclare a statically typed parameter");
      }
      to_undeclare.push_back(p.get_name());
    }
  }

  // What the store held before, for a commit that fails.
  for (const auto & p : parameters) {
    // Only the first state seen in the call is kept. If a holds 0 and one call sets it to 1 and
    // then 2, a failed commit must go back to 0, not 1.
    if (!call_->before.count(p.get_name())) {
      auto it = parameters_.find(p.get_name());
      call_->before[p.get_name()] =
        it == parameters_.end() ? std::nullopt : std::optional<ParameterInfo>(it->second);
    }
  }
  // Undeclared names may be accepted here: the first loop has already thrown for them if the node
  // does not allow them.
  result = set_common(*to_set, parameters_, on_parameters_set_callback_container_, true);
  if (!result.successful) {
    return result;
  }
  call_->changed.insert(call_->changed.end(), to_set->begin(), to_set->end());

  for (const auto & kv : staged) {
    // set_common() created these entries with a default descriptor, which is statically typed.
    // Copying the staged entry over it restores dynamic typing, so later sets may change the type.
    parameters_[kv.first] = kv.second;
  }
  for (const auto & name : to_undeclare) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      // set_common() has already written the unset value into the entry, so the message carries
      // the name without the old value.
      event.deleted_parameters.push_back(Parameter(it->first, it->second.value).to_parameter_msg());
      parameters_.erase(it);
    }
  }
  for (const auto & p : *to_set) {
    // Staged names were reported as new by declare_helper() if they had a value, and undeclared
    // ones as deleted; the rest count as changed.
    if (staged.count(p.get_name()) ||
      std::find(to_undeclare.begin(), to_undeclare.end(), p.get_name()) != to_undeclare.end())
    {
      continue;
    }
    event.changed_parameters.push_back(p.to_parameter_msg());
  }
  publish(event);
  return result;
}

std::vector<Parameter> NodeParameters::get_parameters(const std::vector<std::string> & names) const
{
  // Held across the loop, so all values come from one state of the store; get_parameter() locks
  // again, which the recursive mutex permits.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<Parameter> results;
  results.reserve(names.size());
  for (const auto & name : names) {
    results.push_back(get_parameter(name));
  }
  return results;
}

// A dynamically typed parameter without a value is returned as it is. For a static one without a
// value, or an unknown name, the result is an empty Parameter if undeclared names are allowed, and
// otherwise one of two distinct exceptions.
Parameter NodeParameters::get_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it != parameters_.end() &&
    (it->second.value.get_type() != PARAMETER_NOT_SET || it->second.descriptor.dynamic_typing))
  {
    return Parameter(name, it->second.value);
  }
  if (allow_undeclared_) {
    return Parameter();
  }
  if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  throw exceptions::ParameterUninitializedException(name);
}

// Does not throw for a missing or unset parameter: it returns false and leaves the output
// untouched.
bool NodeParameters::get_parameter(const std::string & name, Parameter & parameter) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it != parameters_.end() && it->second.value.get_type() != PARAMETER_NOT_SET) {
    parameter = Parameter(name, it->second.value);
    return true;
  }
  return false;
}

bool NodeParameters::get_parameters_by_prefix(
  const std::string & prefix, std::map<std::string, Parameter> & parameters) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The added dot keeps prefix "a" from matching "ab". For "a.b" the key becomes "b", while the
  // Parameter keeps its full name. An empty prefix matches every non-empty name.
  const std::string with_dot = prefix.empty() ? prefix : prefix + ".";
  bool found = false;
  for (const auto & kv : parameters_) {
    if (kv.first.compare(0, with_dot.size(), with_dot) == 0 && kv.first.size() > with_dot.size()) {
      parameters[kv.first.substr(with_dot.size())] = Parameter(kv.first, kv.second.value);
      found = true;
    }
  }
  return found;
}

std::vector<ParameterDescriptor>
NodeParameters::describe_parameters(const std::vector<std::string> & names) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<ParameterDescriptor> results;
  results.reserve(names.size());
  for (const auto & name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.push_back(it->second.descriptor);
    } else if (allow_undeclared_) {
      // An undeclared name gets a descriptor with nothing but the name filled in.
      ParameterDescriptor d;
      d.name = name;
      results.push_back(d);
    } else {
      throw exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

std::vector<uint8_t> NodeParameters::get_parameter_types(const std::vector<std::string> & names) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint8_t> results;
  results.reserve(names.size());
  for (const auto & name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.push_back(it->second.value.get_type());
    } else if (allow_undeclared_) {
      results.push_back(PARAMETER_NOT_SET);
    } else {
      throw exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

rcl_interfaces::msg::ListParametersResult
NodeParameters::list_parameters(const std::vector<std::string> & prefixes, uint64_t depth) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rcl_interfaces::msg::ListParametersResult result;
  const char sep = '.';
  auto shallow_enough = [depth, sep](const std::string & s) {
      // Depth counts dots: without prefixes, depth 1 lists "a" but not "a.b".
      return depth == kDepthRecursive ||
             static_cast<uint64_t>(std::count(s.begin(), s.end(), sep)) < depth;
    };
  for (const auto & kv : parameters_) {
    const std::string & name = kv.first;
    const bool get_all = prefixes.empty() && shallow_enough(name);
    const bool prefix_matches = std::any_of(
      prefixes.begin(), prefixes.end(), [&](const std::string & prefix) {
        if (name == prefix) {
          return true;
        }
        if (name.compare(0, prefix.size() + 1, prefix + sep) == 0) {
          // The remainder keeps its leading dot, which counts too. For prefix "a" and depth 2,
          // "a.b" leaves ".b" with one dot and is listed; "a.b.c" leaves two and is not. A name
          // equal to the prefix is listed at any depth.
          return shallow_enough(name.substr(prefix.size()));
        }
        return false;
      });
    if (!get_all && !prefix_matches) {
      continue;
    }
    result.names.push_back(name);
    const size_t last = name.find_last_of(sep);
    if (last != std::string::npos) {
      // Only the direct parent is reported, once: "a.b.c" adds "a.b" and not "a".
      std::string prefix = name.substr(0, last);
      if (std::find(result.prefixes.begin(), result.prefixes.end(), prefix) ==
        result.prefixes.end())
      {
        result.prefixes.push_back(prefix);
      }
    }
  }
  return result;
}

OnSetParametersCallbackHandle::SharedPtr
NodeParameters::add_on_set_parameters_callback(OnParametersSetCallbackType callback)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModificationGuard guard(parameter_modification_enabled_);
  auto handle = std::make_shared<OnSetParametersCallbackHandle>();
  handle->callback = std::move(callback);
  // Added at the front, which gives call_callbacks() its newest-first order. The pointer is weak,
  // so the caller has to keep the handle.
  on_parameters_set_callback_container_.emplace_front(handle);
  return handle;
}

void NodeParameters::remove_on_set_parameters_callback(
  const OnSetParametersCallbackHandle * const handler)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModificationGuard guard(parameter_modification_enabled_);
  auto it = std::find_if(
    on_parameters_set_callback_container_.begin(), on_parameters_set_callback_container_.end(),
    [handler](const OnSetParametersCallbackHandle::WeakPtr & weak) {
      return weak.lock().get() == handler;
    });
  if (it == on_parameters_set_callback_container_.end()) {
    throw std::runtime_error("Callback doesn't exist");
  }
  on_parameters_set_callback_container_.erase(it);
}

const std::map<std::string, ParameterValue> & NodeParameters::get_parameter_overrides() const
{
  // The constructor fills this map and the methods here only read it, so it is returned without
  // taking the lock.
  return parameter_overrides_;
}

}  // namespace node_interfaces
}  // namespace rclcpp
