// Helper process for the framework tests.
//   set <node> <name> <int>   set an int parameter of another node through its services
//   loop <param file>         load the file's parameters and set "speed" to 10, 20, 10, ...
//                             until killed; prints "ready" after the first accepted set
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "korva_common.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  rclcpp::init(argc, argv);
  int rc = 0;
  if (mode == "set" && argc == 5) {
    auto node = std::make_shared<rclcpp::Node>("korva_param_tool");
    auto client = std::make_shared<rclcpp::SyncParametersClient>(node, argv[2]);
    if (!client->wait_for_service(std::chrono::seconds(20))) {
      std::cout << "no service" << std::endl;
      rc = 1;
    } else {
      const auto results = client->set_parameters({rclcpp::Parameter(argv[3], std::stoi(argv[4]))});
      const bool ok = results.size() == 1 && results[0].successful;
      std::cout << (ok ? std::string("ok") : "refused: " + (results.empty() ? "" : results[0].reason))
                << std::endl;
      rc = ok ? 0 : 1;
    }
  } else if (mode == "loop") {
    auto node = std::make_shared<rclcpp::Node>("korva_param_loop");
    auto log = std::make_shared<KorvaCommon::KorvaLogManager>(node, "/opt/korva/log/param_loop.txt");
    KorvaCommon::KorvaParameterManager pm(node, log, argv[2]);
    if (!pm.loadParams()) return 1;
    for (long i = 0;; ++i) {
      node->set_parameter(rclcpp::Parameter("speed", i % 2 == 0 ? 10 : 20));
      if (i == 0) std::cout << "ready" << std::endl;
    }
  } else {
    rc = 2;
  }
  rclcpp::shutdown();
  return rc;
}
