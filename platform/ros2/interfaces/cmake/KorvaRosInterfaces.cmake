# korva_ros_interfaces(<pkg> FILES <file>... [DEPENDS <pkg>...])
#
# Generates the C++ message types and introspection type support of one interface package
# with Debian's rosidl (no ament) and builds them into one shared library,
# lib<pkg>__rosidl_typesupport_introspection_cpp.so, target <pkg>: link it to get the types.
#
# Each file is "msg/Type.msg" or "srv/Type.srv" relative to the calling folder's <pkg>/, or
# "<dir>:msg/Type.msg" to take it from another folder (distribution variants).
include_guard(GLOBAL)

set(KORVA_ROSIDL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python that runs rosidl (not pyenv's)")
# Cached so every folder sees it, whichever includes this file first.
set(KORVA_ROSIDL ${KORVA_ROSIDL_PYTHON} /usr/bin/rosidl CACHE INTERNAL "rosidl command")

if(NOT TARGET korva_rosidl_runtime)
  find_library(KORVA_ROSIDL_RUNTIME_C rosidl_runtime_c)
  find_library(KORVA_ROSIDL_INTROSPECTION_CPP
    NAMES librosidl_typesupport_introspection_cpp.a rosidl_typesupport_introspection_cpp)
  # Debian installs these without usable CMake packages (their configs pull in ament).
  # The headers come with the generator and are the same for every architecture.
  add_library(korva_rosidl_runtime INTERFACE)
  target_include_directories(korva_rosidl_runtime SYSTEM INTERFACE
    /usr/include/rosidl_runtime_c
    /usr/include/rosidl_runtime_cpp
    /usr/include/rosidl_typesupport_interface
    /usr/include/rosidl_typesupport_introspection_c
    /usr/include/rosidl_typesupport_introspection_cpp)
  if(KORVA_ROSIDL_RUNTIME_C AND KORVA_ROSIDL_INTROSPECTION_CPP)
    target_link_libraries(korva_rosidl_runtime INTERFACE
      ${KORVA_ROSIDL_INTROSPECTION_CPP} ${KORVA_ROSIDL_RUNTIME_C})
  elseif(CMAKE_CROSSCOMPILING)
    # Debian builds the runtime libraries for amd64 only: a cross build links our own.
    add_library(korva_rosidl_handles STATIC ${CMAKE_CURRENT_LIST_DIR}/../runtime/type_support_handles.cpp)
    set_target_properties(korva_rosidl_handles PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(korva_rosidl_handles SYSTEM PRIVATE
      /usr/include/rosidl_runtime_c /usr/include/rosidl_typesupport_interface
      /usr/include/rosidl_typesupport_introspection_cpp)
    target_link_libraries(korva_rosidl_runtime INTERFACE korva_rosidl_handles)
  else()
    message(FATAL_ERROR "rosidl runtime libraries not found (librosidl-runtime-c-cpp-dev, "
      "librosidl-typesupport-introspection-c-cpp-dev)")
  endif()
endif()

# rosidl's file naming: insert '_' at word boundaries, then lower-case.
function(_korva_rosidl_snake out name)
  string(REGEX REPLACE "(.)([A-Z][a-z]+)" "\\1_\\2" s "${name}")
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" s "${s}")
  string(TOLOWER "${s}" s)
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

function(korva_ros_interfaces pkg)
  cmake_parse_arguments(I "" "" "FILES;DEPENDS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/ros2_interfaces/${pkg})
  set(idl_dir ${root}/idl/${pkg})
  set(inc_dir ${root}/include)
  set(gen_dir ${inc_dir}/${pkg})

  set(sources)
  set(idl_args)
  set(idl_files)
  set(headers)
  set(ts_sources)
  foreach(f ${I_FILES})
    if(f MATCHES "^(.+):(.+)$")
      set(base ${CMAKE_MATCH_1})
      set(rel ${CMAKE_MATCH_2})
    else()
      set(base ${CMAKE_CURRENT_SOURCE_DIR}/${pkg})
      set(rel ${f})
    endif()
    get_filename_component(kind ${rel} DIRECTORY)
    get_filename_component(type ${rel} NAME_WE)
    _korva_rosidl_snake(snake ${type})
    list(APPEND sources ${base}/${rel})
    list(APPEND idl_args ${base}:${rel})
    list(APPEND idl_files ${idl_dir}/${kind}/${type}.idl)
    list(APPEND headers
      ${gen_dir}/${kind}/${snake}.hpp
      ${gen_dir}/${kind}/detail/${snake}__struct.hpp
      ${gen_dir}/${kind}/detail/${snake}__builder.hpp
      ${gen_dir}/${kind}/detail/${snake}__traits.hpp
      ${gen_dir}/${kind}/detail/${snake}__rosidl_typesupport_introspection_cpp.hpp)
    list(APPEND ts_sources ${gen_dir}/${kind}/detail/${snake}__type_support.cpp)
  endforeach()

  set(gen_args)
  foreach(idl ${idl_files})
    file(RELATIVE_PATH rel ${idl_dir} ${idl})
    list(APPEND gen_args ${idl_dir}:${rel})
  endforeach()

  # Two steps with exact outputs, so Ninja regenerates only when a definition changes.
  add_custom_command(
    OUTPUT ${idl_files}
    COMMAND ${KORVA_ROSIDL} translate --to idl -o ${idl_dir} ${pkg} ${idl_args} > /dev/null
    DEPENDS ${sources}
    COMMENT "rosidl: ${pkg} to IDL"
    VERBATIM)
  add_custom_command(
    OUTPUT ${headers} ${ts_sources}
    COMMAND ${KORVA_ROSIDL} generate -t cpp -o ${gen_dir} ${pkg} ${gen_args}
    COMMAND ${KORVA_ROSIDL} generate -ts introspection_cpp -o ${gen_dir} ${pkg} ${gen_args}
    DEPENDS ${idl_files}
    COMMENT "rosidl: ${pkg} C++ types and introspection"
    VERBATIM)

  # The target carries the package name; the file keeps rosidl's name so that tools can
  # dlopen lib<pkg>__rosidl_typesupport_introspection_cpp.so by package name.
  add_library(${pkg} SHARED ${ts_sources} ${headers})
  add_library(${pkg}__rosidl_typesupport_introspection_cpp ALIAS ${pkg})
  # Generated code: warnings shown, never errors.
  target_compile_options(${pkg} PRIVATE -Wall -Wextra)
  target_include_directories(${pkg} SYSTEM PUBLIC $<BUILD_INTERFACE:${inc_dir}>)
  target_link_libraries(${pkg} PUBLIC korva_rosidl_runtime ${I_DEPENDS})
  target_link_options(${pkg} PRIVATE -Wl,--no-undefined)
  set_target_properties(${pkg} PROPERTIES
    OUTPUT_NAME ${pkg}__rosidl_typesupport_introspection_cpp
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endfunction()
