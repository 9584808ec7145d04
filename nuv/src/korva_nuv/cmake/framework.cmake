# Node framework: the base of every device program (KorvaROS2Node), the board identity reader,
# the log manager and the parameter manager.
#
# The parameter and log code is also compiled into libKorvaCommon, from these same files. That
# folder is configured before this one, so it includes this file with KORVA_FRAMEWORK_LIST_ONLY
# set to get just the lists below:
#   set(KORVA_FRAMEWORK_LIST_ONLY ON)
#   include(${PROJECT_SOURCE_DIR}/nuv/src/korva_nuv/cmake/framework.cmake)
#   add_library(KorvaCommon SHARED ... ${KORVA_FRAMEWORK_PARAM_LOG_SOURCES})
#   target_include_directories(KorvaCommon PUBLIC ${KORVA_FRAMEWORK_INCLUDE_DIR})
#   target_link_libraries(KorvaCommon PUBLIC ${KORVA_FRAMEWORK_PARAM_LOG_LIBS})
set(KORVA_FRAMEWORK_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../src)
set(KORVA_FRAMEWORK_PARAM_LOG_SOURCES
  ${KORVA_FRAMEWORK_INCLUDE_DIR}/korva_identity.cpp
  ${KORVA_FRAMEWORK_INCLUDE_DIR}/korva_parameter.cpp
  ${KORVA_FRAMEWORK_INCLUDE_DIR}/korva_common.cpp
)
set(KORVA_FRAMEWORK_PARAM_LOG_LIBS rclcpp rcl_interfaces korva_hostio yaml-cpp spdlog::spdlog Threads::Threads)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
if(KORVA_FRAMEWORK_LIST_ONLY)
  return()
endif()

set(_fw ${KORVA_FRAMEWORK_INCLUDE_DIR})

# Rules and files without ROS 2: identity, naming, parameter records and the parameter file.
korva_test(NAME framework_rules_test
  SOURCES ${_fw}/test/framework_rules_test.cpp ${_fw}/korva_identity.cpp ${_fw}/korva_parameter.cpp
  LIBS yaml-cpp korva_hostio korva_sim_fakes rclcpp)
target_include_directories(framework_rules_test PRIVATE ${_fw})

# Real-time threads (korva_realtime.hpp, part of korva_framework): needs only pthreads.
korva_test(NAME framework_realtime_test
  SOURCES ${_fw}/test/framework_realtime_test.cpp ${_fw}/korva_realtime.cpp)
target_include_directories(framework_realtime_test PRIVATE ${_fw})

# The signal stop of every program that drives an output (the device programs and the motor
# probe): the one list of signals that must stop the outputs first, and the stop thread. Shared,
# so a program and the framework it links hold one copy of its state.
add_library(korva_signal_stop SHARED ${_fw}/korva_signal_stop.cpp)
target_include_directories(korva_signal_stop PUBLIC ${_fw})
target_link_libraries(korva_signal_stop PUBLIC Threads::Threads)
korva_warnings(korva_signal_stop)

# The stop frame of the CAN motor programs and of their stop after the program (korva_can_stop.hpp).
add_library(korva_can_stop STATIC ${_fw}/korva_can_stop.cpp)
target_include_directories(korva_can_stop PUBLIC ${_fw})
target_link_libraries(korva_can_stop PUBLIC korva_hostio)
korva_warnings(korva_can_stop)

# The ROS 2 client layer is configured before this folder; without it only the rules build.
if(TARGET rclcpp)
  # Shared: a board's programs (manager, system, device) map one copy of its pages.
  add_library(korva_framework SHARED ${KORVA_FRAMEWORK_PARAM_LOG_SOURCES} ${_fw}/KorvaROS2Node.cpp
    ${_fw}/korva_output_stop.cpp ${_fw}/korva_realtime.cpp)
  target_include_directories(korva_framework PUBLIC ${_fw})
  # On one unit only: a new version rebuilds that unit, not every program.
  set_source_files_properties(${_fw}/KorvaROS2Node.cpp PROPERTIES COMPILE_DEFINITIONS KORVA_VERSION="${PROJECT_VERSION}")
  target_link_libraries(korva_framework PUBLIC ${KORVA_FRAMEWORK_PARAM_LOG_LIBS} korva_signal_stop
    korva_failure_log PRIVATE korva_process)
  # Inline functions stay private: fewer dynamic symbols for every program to load and look up.
  set_target_properties(korva_framework PROPERTIES VISIBILITY_INLINES_HIDDEN ON)
  korva_warnings(korva_framework)

  # ROS 2 tests: each case its own process with its own ROS_DOMAIN_ID.
  add_executable(framework_param_tool ${_fw}/test/framework_param_tool.cpp)
  target_link_libraries(framework_param_tool PRIVATE korva_framework)
  set_target_properties(framework_param_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  korva_warnings(framework_param_tool)
  korva_test(NAME framework_files_test SOURCES ${_fw}/test/framework_files_test.cpp LIBS korva_framework)
  foreach(_t log node params process)
    korva_test(NAME framework_${_t}_test SOURCES ${_fw}/test/framework_${_t}_test.cpp
      LIBS korva_framework korva_sim_fakes MAIN korva_ros2_test_main TIMEOUT 60)
  endforeach()
  target_compile_definitions(framework_node_test PRIVATE
    KORVA_STUBS_BIN="${CMAKE_CURRENT_LIST_DIR}/../../../../sim/stubs/bin")
  target_compile_definitions(framework_process_test PRIVATE
    KORVA_PARAM_TOOL="$<TARGET_FILE:framework_param_tool>" KORVA_ROS2_TOOL="$<TARGET_FILE:ros2>")
  add_dependencies(framework_process_test framework_param_tool ros2)

  # The programs that stop through the framework, stopped while they start.
  korva_test(NAME framework_start_stop_e2e_test SOURCES ${_fw}/test/framework_start_stop_e2e_test.cpp
    LIBS korva_sim_fakes korva_sim_board_env MAIN korva_ros2_test_main TIMEOUT 240
    PROPERTIES ${KORVA_PORT_LOCK} "korva_port_5400;korva_port_5520;korva_port_5530;korva_port_5550;korva_port_5570;korva_port_5580")
  target_compile_definitions(framework_start_stop_e2e_test PRIVATE
    KORVA_CONFIG_TREE="${PROJECT_SOURCE_DIR}/config" KORVA_STUBS_BIN="${PROJECT_SOURCE_DIR}/sim/stubs/bin"
    KORVA_K8_PROGRAM="$<TARGET_FILE:korva_nuv_k8>" KORVA_JFZ_PROGRAM="$<TARGET_FILE:korva_nuv_jfz>"
    KORVA_SYSTEM_PROGRAM="$<TARGET_FILE:korva_nuv_system>" KORVA_SERVO2_PROGRAM="$<TARGET_FILE:korva_nuv_servo2>"
    KORVA_SERVO_PROGRAM="$<TARGET_FILE:korva_nuv_servo>" KORVA_MANAGER_PROGRAM="$<TARGET_FILE:korva_nuv_manager>"
    KORVA_W4K_PROGRAM="$<TARGET_FILE:korva_nuv_w4k>")
  add_dependencies(framework_start_stop_e2e_test korva_nuv_k8 korva_nuv_jfz korva_nuv_system korva_nuv_servo2
    korva_nuv_servo korva_nuv_manager korva_nuv_w4k
    korva_sim_board)

  # The programs start whatever stands where their files should be.
  korva_test(NAME framework_start_files_e2e_test SOURCES ${_fw}/test/framework_start_files_e2e_test.cpp
    LIBS korva_sim_fakes korva_sim_board_env korva_main_proto korva_webhub_testclient yaml-cpp
    MAIN korva_ros2_test_main TIMEOUT 600
    PROPERTIES ${KORVA_PORT_LOCK} "korva_port_5400;korva_port_5500;korva_port_5520;korva_port_5530;korva_port_5550;korva_port_5570")
  target_compile_definitions(framework_start_files_e2e_test PRIVATE
    KORVA_CONFIG_TREE="${PROJECT_SOURCE_DIR}/config" KORVA_STUBS_BIN="${PROJECT_SOURCE_DIR}/sim/stubs/bin"
    KORVA_MANAGER_PROGRAM="$<TARGET_FILE:korva_nuv_manager>" KORVA_SERVO_PROGRAM="$<TARGET_FILE:korva_nuv_servo>"
    KORVA_SYSTEM_PROGRAM="$<TARGET_FILE:korva_nuv_system>" KORVA_K8_PROGRAM="$<TARGET_FILE:korva_nuv_k8>"
    KORVA_W4K_PROGRAM="$<TARGET_FILE:korva_nuv_w4k>" KORVA_IMU_PROGRAM="$<TARGET_FILE:korva_nuv_imu>"
    KORVA_ROS2_TOOL="$<TARGET_FILE:ros2>")
  target_include_directories(framework_start_files_e2e_test PRIVATE ${_fw})
  add_dependencies(framework_start_files_e2e_test korva_nuv_manager korva_nuv_servo korva_nuv_system korva_nuv_k8
    korva_nuv_w4k korva_nuv_imu korva_sim_board ros2)
endif()
