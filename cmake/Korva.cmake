# Helpers shared by every folder.

# Our own code builds with warnings as errors; generated code does not use this.
function(korva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Test code builds unoptimised in the Release tree (test programs and test clients at -O0, the
# simulators the programs run against at -O1): it compiles in half to two thirds of the time, and
# the product code the suite checks keeps its -O3. Sanitizer trees set their own level.
function(korva_test_code target level)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${level}>)
  if(level STREQUAL "-O0")
    # glibc's fortified headers warn without optimisation.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-U_FORTIFY_SOURCE>)
  endif()
endfunction()

# The headers most test programs share, compiled once per tree: parsing them was half of a test
# file's compile time. An executable of its own, so its flags are those of the tests.
function(korva_test_pch)
  if(TARGET korva_test_pch)
    return()
  endif()
  add_executable(korva_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cpp)
  korva_warnings(korva_test_pch)
  korva_test_code(korva_test_pch -O0)
  target_compile_definitions(korva_test_pch PRIVATE KORVA_TEST_TIME_SCALE=${KORVA_TEST_TIME_SCALE})
  # rclcpp's headers without the defines of the DDS libraries it links: a test that does not link
  # them could not use the headers compiled with them.
  target_include_directories(korva_test_pch PRIVATE $<TARGET_PROPERTY:rclcpp,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(korva_test_pch PRIVATE rcl_interfaces builtin_interfaces korva_rcutils yaml-cpp GTest::gtest
    GTest::gmock Threads::Threads)
  add_dependencies(korva_test_pch rclcpp)
  target_precompile_headers(korva_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic>
    <chrono> <cmath> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <sstream>
    <string> <thread> <vector> <rclcpp/rclcpp.hpp> <yaml-cpp/yaml.h>)
endfunction()

# korva_test(NAME name SOURCES ... LIBS ...): one GoogleTest program, each case its own ctest
# process so process-wide state (domain ids, device tables) is fresh per case.
function(korva_test)
  # MAIN names a library that provides main() (for instance one that claims a DDS domain first).
  cmake_parse_arguments(T "" "NAME;TIMEOUT;MAIN" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_MAIN)
    set(T_MAIN GTest::gtest_main)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  korva_warnings(${T_NAME})
  korva_test_code(${T_NAME} -O0)
  target_compile_definitions(${T_NAME} PRIVATE KORVA_TEST_TIME_SCALE=${KORVA_TEST_TIME_SCALE})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${T_MAIN} GTest::gtest GTest::gmock Threads::Threads)
  korva_test_pch()
  target_precompile_headers(${T_NAME} REUSE_FROM korva_test_pch)
  foreach(src ${T_SOURCES})
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  # The launcher gives each test process its own loopback, so fixed ports never clash.
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/bin/korva_test_netns)
  add_dependencies(${T_NAME} korva_test_netns)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The outer bound of a whole test stretches with the sanitizers' slowdown, as its waits do.
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${KORVA_TEST_TIME_SCALE}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "ROS_LOCALHOST_ONLY=1" ${T_PROPERTIES})
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt (folders grow independently).
macro(korva_add_subdirs)
  file(GLOB _korva_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _korva_children)
  foreach(_child ${_korva_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# korva_fuzz_seeds(target dir): the committed corpus a libFuzzer target starts from; ./korva fuzz
# finds it as build-fuzz/fuzz/seeds/<target>.
function(korva_fuzz_seeds target dir)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/seeds)
  file(CREATE_LINK ${dir} ${CMAKE_BINARY_DIR}/fuzz/seeds/${target} SYMBOLIC)
endfunction()
