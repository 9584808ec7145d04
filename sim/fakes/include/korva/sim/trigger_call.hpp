// One std_srvs Trigger call from a test's listener node to a program under test.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <korva/sim/topic_listener.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/trigger.hpp>

namespace korva::sim {

// The answer's success and message; {false, "no service"} or {false, "no answer"} when there is none.
inline std::pair<bool, std::string> trigger(ListenerNode& node, const std::string& service,
                                            std::chrono::seconds timeout = std::chrono::seconds(10)) {
  auto client = node->create_client<std_srvs::srv::Trigger>(service);
  if (!client->wait_for_service(timeout)) return {false, "no service"};
  auto future = client->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>());
  if (future.wait_for(timeout) != std::future_status::ready) return {false, "no answer"};
  auto r = future.get();
  return {r->success, r->message};
}

}  // namespace korva::sim
