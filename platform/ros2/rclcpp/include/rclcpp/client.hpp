// rclcpp::Client: sends requests and hands replies back through futures or callbacks.
#ifndef RCLCPP__CLIENT_HPP_
#define RCLCPP__CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/detail/service_endpoints.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/waitable.hpp"
#include "rosidl_typesupport_introspection_cpp/service_type_support_decl.hpp"

namespace rclcpp
{

namespace detail
{
// Sends typed service requests and matches each reply to its caller by request id.
// async_send_request stores a promise in pending_ under the id the endpoints return and gives the
// caller the future with that id. When a reply is ready, execute takes it, removes the entry with
// the same id, fulfils the promise and then runs the callback if there is one. Senders, removers
// and execute share pending_ under mutex_, while the untyped base handles the endpoints and
// waiting for a server.
template<typename FutureT>
struct FutureAndRequestId
{
  FutureT future;
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id)
  : future(std::move(impl)), request_id(req_id) {}

  // Lets the wrapper be passed where a plain future reference is expected.
  operator FutureT &() {return this->future;}
  // With std::future this works once and leaves valid() false; with std::shared_future it can be
  // repeated. Returning auto yields a copy of the shared pointer, not a reference into the future.
  auto get() {return this->future.get();}
  bool valid() const noexcept {return this->future.valid();}
  void wait() const {return this->future.wait();}
  template<class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period> & timeout) const
  {
    return this->future.wait_for(timeout);
  }
  template<class Clock, class Duration>
  std::future_status wait_until(const std::chrono::time_point<Clock, Duration> & t) const
  {
    return this->future.wait_until(t);
  }
};
}  // namespace detail

class ClientBase : public Waitable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ClientBase)

  ClientBase(
    Context::SharedPtr context, const std::string & service_name,
    const rosidl_service_type_support_t * type_support, const rmw_qos_profile_t & qos,
    detail::ServiceEndpoints::MakeMessage make_response)
  : endpoints_(std::move(context), service_name, type_support, qos, false, ready_hook(),
      make_response) {}

  const char * get_service_name() const {return endpoints_.service_name().c_str();}
  bool service_is_ready() const {return endpoints_.server_ready();}

  // False on timeout or when the context shuts down; a negative timeout waits forever.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // The sign survives the conversion: the default of -1 ms becomes -1000000 ns, still negative
    // and so still an endless wait.
    return wait_for_service_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  bool is_ready() override {return endpoints_.has_data();}
  bool announces_ready() const override {return true;}

  // --- internal ---
  detail::ServiceEndpoints & endpoints() {return endpoints_;}

protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);

  detail::ServiceEndpoints endpoints_;
};

template<typename ServiceT>
class Client : public ClientBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Client)

  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using Promise = std::promise<SharedResponse>;
  using SharedPromise = std::shared_ptr<Promise>;
  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using CallbackType = std::function<void (SharedFuture)>;

  struct FutureAndRequestId : detail::FutureAndRequestId<Future>
  {
    using detail::FutureAndRequestId<Future>::FutureAndRequestId;
    // Moves the state out, so this object's own future is no longer valid afterwards.
    SharedFuture share() noexcept {return this->future.share();}
  };
  struct SharedFutureAndRequestId : detail::FutureAndRequestId<SharedFuture>
  {
    using detail::FutureAndRequestId<SharedFuture>::FutureAndRequestId;
  };

  Client(Context::SharedPtr context, const std::string & service_name, const rmw_qos_profile_t & qos)
  : ClientBase(
      std::move(context), service_name,
      rosidl_typesupport_introspection_cpp::get_service_type_support_handle<ServiceT>(), qos,
      &make_response) {}

  FutureAndRequestId async_send_request(SharedRequest request)
  {
    Promise promise;
    // The future must be taken before the promise is moved into the pending entry.
    auto future = promise.get_future();
    const int64_t id = send(*request, Pending{std::move(promise), nullptr, {}});
    return FutureAndRequestId(std::move(future), id);
  }

  template<typename CallbackT>
  SharedFutureAndRequestId async_send_request(SharedRequest request, CallbackT && cb)
  {
    Promise promise;
    SharedFuture future = promise.get_future().share();
    // The entry gets its own copy of the shared future, so the callback can read the result even
    // if the caller discards the returned one.
    const int64_t id = send(*request, Pending{std::move(promise), CallbackType(std::forward<CallbackT>(cb)), future});
    return SharedFutureAndRequestId(std::move(future), id);
  }

  // Returns false when the id is unknown or its reply was already taken. Erasing destroys the
  // promise, so a caller still holding the future gets a broken_promise error from get() instead
  // of waiting on; the callback is not run.
  bool remove_pending_request(int64_t request_id)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.erase(request_id) != 0;
  }

  // Abandons the waiting requests as remove_pending_request does for one, and returns how many
  // there were.
  size_t prune_pending_requests()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = pending_.size();
    pending_.clear();
    return n;
  }

  void execute() override
  {
    int64_t seq = 0;
    // The cast is valid because make_response, handed to the endpoints by the constructor, creates
    // a Response. A null result leaves pending_ untouched.
    auto response = std::static_pointer_cast<Response>(endpoints_.take_response(seq));
    if (!response) {
      return;
    }
    // Holds the entry beyond the locked block, so the promise and callback run without mutex_. A
    // callback can therefore send another request on this client without deadlocking on it.
    std::optional<Pending> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(seq);
      if (it == pending_.end()) {
        return;  // pruned, or a duplicate
      }
      done.emplace(std::move(it->second));
      pending_.erase(it);
    }
    // Set before the callback runs, so get() on the future it receives returns at once.
    done->promise.set_value(response);
    if (done->callback) {
      done->callback(done->shared);
    }
  }

private:
  static std::shared_ptr<void> make_response() {return std::make_shared<Response>();}

  // What one unanswered request needs. For the overload without a callback, callback is empty and
  // shared has no state.
  struct Pending
  {
    Promise promise;
    CallbackType callback;
    SharedFuture shared;
  };

  int64_t send(const Request & request, Pending pending)
  {
    // Held across the write so a fast reply cannot arrive before the entry exists.
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t id = endpoints_.send_request(&request);
    // Nothing has been stored yet, so a failed send leaves no entry behind; the promise is
    // destroyed as the exception leaves.
    if (id < 0) {
      throw rclcpp::exceptions::RCLError("failed to send request");
    }
    pending_.emplace(id, std::move(pending));
    return id;
  }

  // Guards pending_, and is also held while a request is written.
  std::mutex mutex_;
  std::map<int64_t, Pending> pending_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLIENT_HPP_
