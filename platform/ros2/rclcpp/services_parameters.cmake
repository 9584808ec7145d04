# Services, clients, parameters and their services: part of the rclcpp library.
find_package(yaml-cpp REQUIRED)
target_sources(rclcpp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/node_extras.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/node_parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/parameter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/parameter_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/parameter_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/parameter_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/resolve_parameter_overrides.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/service_endpoints.cpp
)
target_link_libraries(rclcpp PUBLIC rcl_interfaces PRIVATE rmw_dds_common yaml-cpp)

korva_test(NAME test_rclcpp_parameters
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_parameters.cpp
  LIBS rclcpp)

korva_test(NAME test_rclcpp_services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_services.cpp
  LIBS rclcpp std_srvs std_msgs rmw_dds_common korva_ros2_raw_participant fastrtps
  MAIN korva_ros2_test_main
  TIMEOUT 60)
