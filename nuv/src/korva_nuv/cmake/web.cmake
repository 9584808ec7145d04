# Browser message schema and web bridge.
#
# korva_main_proto: the message classes generated from Main.proto (header "Main.pb.h"), linked by
# every program that talks to a browser. korva_web_bridge: the bridge, over korva_webhub; it does
# not need the schema itself, so programs without browser messages link only the bridge.
find_package(Protobuf REQUIRED)

set(_web ${CMAKE_CURRENT_LIST_DIR}/../src)
set(_web_gen ${CMAKE_CURRENT_BINARY_DIR}/proto)
file(MAKE_DIRECTORY ${_web_gen})
add_custom_command(
  OUTPUT ${_web_gen}/Main.pb.cc ${_web_gen}/Main.pb.h
  COMMAND protobuf::protoc --cpp_out=${_web_gen} -I ${_web} ${_web}/Main.proto
  DEPENDS ${_web}/Main.proto protobuf::protoc
  COMMENT "Generating browser messages from Main.proto"
  VERBATIM)
# Generated code: built without our warning flags.
add_library(korva_main_proto STATIC ${_web_gen}/Main.pb.cc)
target_include_directories(korva_main_proto SYSTEM PUBLIC ${_web_gen})
target_link_libraries(korva_main_proto PUBLIC protobuf::libprotobuf)
# The generated code checks text fields for UTF-8 (and logs the field's name) only without
# NDEBUG; browsers and tools rely on that line, so keep the check in every build type.
target_compile_options(korva_main_proto PRIVATE -UNDEBUG)

# Shared, as the hub below it: one copy of its pages for all the programs of a board.
add_library(korva_web_bridge SHARED ${_web}/KorvaWebBridge.cpp)
target_include_directories(korva_web_bridge PUBLIC ${_web})
target_link_libraries(korva_web_bridge PUBLIC korva_webhub Threads::Threads)
# Inline functions stay private: fewer dynamic symbols for every program to load and look up.
set_target_properties(korva_web_bridge PROPERTIES VISIBILITY_INLINES_HIDDEN ON)
korva_warnings(korva_web_bridge)

korva_test(NAME web_schema_test SOURCES ${_web}/test/web_schema_test.cpp LIBS korva_main_proto)
korva_test(NAME web_bridge_test SOURCES ${_web}/test/web_bridge_test.cpp
  LIBS korva_web_bridge korva_main_proto korva_webhub_testclient korva_sim_fakes TIMEOUT 60)

# End to end with headless Chromium and protobuf.js; skips itself when either is missing.
# The browser-side packages install into the build tree: npm ci --prefix <build>/web_e2e
set(_web_e2e_modules ${CMAKE_BINARY_DIR}/web_e2e)
configure_file(${_web}/test/web_e2e/package.json ${_web_e2e_modules}/package.json COPYONLY)
configure_file(${_web}/test/web_e2e/package-lock.json ${_web_e2e_modules}/package-lock.json COPYONLY)
korva_test(NAME web_e2e_test SOURCES ${_web}/test/web_e2e_test.cpp
  LIBS korva_web_bridge korva_main_proto TIMEOUT 90)
target_compile_definitions(web_e2e_test PRIVATE
  KORVA_WEB_E2E_DIR="${_web}/test/web_e2e"
  KORVA_WEB_E2E_MODULES="${_web_e2e_modules}/node_modules"
  KORVA_MAIN_PROTO="${_web}/Main.proto")
