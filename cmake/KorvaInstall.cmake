# What lands on a board, and where: the install tree is a board root, so the default prefix is
# "/" and `cmake --install build --prefix <dir>` (or DESTDIR) lays out a board under <dir>.
# Included at the end of the root CMakeLists.txt, once every target exists.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX / CACHE PATH "Board root to install into" FORCE)
endif()

set(KORVA_OPT opt/korva)
set(KORVA_UNIT_DIR lib/systemd/system)

set(KORVA_PROGRAMS
  korva_nuv_servo korva_nuv_servo2 korva_nuv_imu korva_nuv_camera korva_nuv_k8 korva_nuv_manager
  korva_nuv_zrw korva_nuv_radar korva_nuv_jfz korva_nuv_system korva_nuv_sonar korva_nuv_w4k
  korva-btn-reset-irq
  # The motor boards' outputs to 0 after their program ended (the units' ExecStopPost).
  korva_nuv_outputs_off
  # Our ROS 2 layer's tool for looking at a board.
  ros2)
# Libraries loaded by name at run time rather than linked: every interface package (the ros2 tool
# opens any of them), and the common library.
set(KORVA_LOADED_LIBRARIES KorvaCommon)
get_property(_korva_interface_targets DIRECTORY ${PROJECT_SOURCE_DIR}/platform/ros2/interfaces
  PROPERTY BUILDSYSTEM_TARGETS)
list(APPEND KORVA_LOADED_LIBRARIES ${_korva_interface_targets})
# What links OpenCV, for the camera boards that use it (the component `opencv`, package
# korva-opencv): the OpenCV camera plugin, the AprilTag component with the container that hosts
# it, and the OpenCV camera probes. The camera program reads V4L2 and needs none of it.
set(KORVA_OPENCV_PROGRAMS component_container)
set(KORVA_OPENCV_LOADED_LIBRARIES fiducial_finder KorvaIO_opencv)
get_property(KORVA_OPENCV_PROBES GLOBAL PROPERTY KORVA_OPENCV_PROBE_TOOLS)
get_property(KORVA_PROBES GLOBAL PROPERTY KORVA_PROBE_TOOLS)
list(REMOVE_ITEM KORVA_PROBES ${KORVA_OPENCV_PROBES})

# Every shared library of ours that the given targets need, however indirectly.
function(korva_shared_closure out)
  set(queue ${ARGN})
  set(seen)
  set(shared)
  while(queue)
    list(POP_FRONT queue t)
    if(t MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(t ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(real ${t} ALIASED_TARGET)
    if(real)
      set(t ${real})
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(t IN_LIST seen OR imported)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND shared ${t})
    endif()
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${prop})
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${shared} PARENT_SCOPE)
endfunction()

# The targets of the list named by the argument that this build has.
function(korva_existing out)
  set(found)
  foreach(t ${${out}})
    if(TARGET ${t})
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
foreach(list KORVA_PROGRAMS KORVA_LOADED_LIBRARIES KORVA_OPENCV_PROGRAMS KORVA_OPENCV_LOADED_LIBRARIES)
  korva_existing(${list})
endforeach()
korva_shared_closure(_korva_runtime_libraries ${KORVA_PROGRAMS} ${KORVA_LOADED_LIBRARIES} ${KORVA_PROBES})
# The OpenCV package brings only what the runtime package lacks.
korva_shared_closure(_korva_opencv_libraries ${KORVA_OPENCV_PROGRAMS} ${KORVA_OPENCV_LOADED_LIBRARIES}
  ${KORVA_OPENCV_PROBES})
list(REMOVE_ITEM _korva_opencv_libraries ${_korva_runtime_libraries})
set(_korva_libraries ${_korva_runtime_libraries} ${_korva_opencv_libraries})

# GCC links --as-needed here: a library that calls nothing of libc directly (interface tables)
# would not record it, which Debian refuses for a shared library.
foreach(t ${_korva_libraries})
  set_property(TARGET ${t} APPEND PROPERTY LINK_OPTIONS "LINKER:--push-state,--no-as-needed,-lc,--pop-state")
endforeach()

# Installing and packaging take what the build made; `korva_deliverables` builds just that
# (the cross build needs nothing else).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(korva_deliverables)
add_dependencies(korva_deliverables ${KORVA_PROGRAMS} ${KORVA_OPENCV_PROGRAMS} ${_korva_libraries} ${KORVA_PROBES}
  ${KORVA_OPENCV_PROBES})

install(TARGETS ${KORVA_PROGRAMS} RUNTIME DESTINATION ${KORVA_OPT}/bin COMPONENT runtime)
install(TARGETS ${_korva_runtime_libraries} LIBRARY DESTINATION ${KORVA_OPT}/lib COMPONENT runtime NAMELINK_SKIP)
if(KORVA_PROBES)
  install(TARGETS ${KORVA_PROBES} RUNTIME DESTINATION ${KORVA_OPT}/bin COMPONENT probes)
endif()
install(TARGETS ${KORVA_OPENCV_PROGRAMS} ${KORVA_OPENCV_PROBES} RUNTIME DESTINATION ${KORVA_OPT}/bin COMPONENT opencv)
install(TARGETS ${_korva_opencv_libraries} LIBRARY DESTINATION ${KORVA_OPT}/lib COMPONENT opencv NAMELINK_SKIP)
# Interface definitions, where the ros2 tool looks for them (beside bin/).
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/ DESTINATION ${KORVA_OPT}/share COMPONENT runtime)

# The factory tree and the version files belong to the package and follow each upgrade; the
# board's current configuration and permanent data do not (seed-config.sh).
set(_korva_tree ${PROJECT_SOURCE_DIR}/config/opt/korva)
install(DIRECTORY ${_korva_tree}/config/default/ DESTINATION ${KORVA_OPT}/config/default COMPONENT runtime)
# The software version the board reports is the version the package is built as.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/version.vmx CONTENT "@PROJECT_VERSION@\n")
install(FILES ${CMAKE_BINARY_DIR}/version.vmx ${_korva_tree}/firmware_version.vmx DESTINATION ${KORVA_OPT}
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/script/env_humble.sh ${PROJECT_SOURCE_DIR}/deploy/script/env_jazzy.sh
  DESTINATION ${KORVA_OPT}/share/korva/script COMPONENT runtime)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/deploy/seed-config.sh DESTINATION ${KORVA_OPT}/share/korva
  COMPONENT runtime)
# The board's folders (current/, permanent/, log/) are made by seed-config.sh, not owned by the
# package: removing the package must not find the board's permanent data in a folder of its own.
# A plain install seeds the board at once; packages leave it to their postinst (the component
# is not packaged).
install(CODE "execute_process(COMMAND sh \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KORVA_OPT}/share/korva/seed-config.sh\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\" COMMAND_ERROR_IS_FATAL ANY)" COMPONENT seed)

# Each package's copyright, lintian overrides and changelog, the changelog compressed as Debian's tools do (no name or
# time stamp, so the same tree gives the same package).
set(_korva_changelog ${PROJECT_SOURCE_DIR}/deploy/debian/changelog)
file(STRINGS ${_korva_changelog} _korva_changelog_top LIMIT_COUNT 1)
if(NOT _korva_changelog_top MATCHES "^korva \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog has no entry for ${PROJECT_VERSION} on top")
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nc ${_korva_changelog} > ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${_korva_changelog} VERBATIM)
add_custom_target(korva_package_doc ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_dependencies(korva_deliverables korva_package_doc)
foreach(pair korva:runtime korva-probes:probes korva-opencv:opencv)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 _pkg)
  list(GET pair 1 _component)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
    DESTINATION usr/share/doc/${_pkg} COMPONENT ${_component})
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/${_pkg}.lintian-overrides DESTINATION usr/share/lintian/overrides
    RENAME ${_pkg} COMPONENT ${_component})
endforeach()

# Units: one per device type from one template, plus the manager and the reset button. Each reads
# the environment script of the distribution the manager has in effect (unit-env.sh chooses it).
set(_korva_unit_env ${KORVA_OPT}/share/korva/unit-env.sh)
configure_file(${PROJECT_SOURCE_DIR}/deploy/script/unit-env.sh.in ${CMAKE_BINARY_DIR}/deploy/unit-env.sh @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/deploy/unit-env.sh DESTINATION ${KORVA_OPT}/share/korva COMPONENT runtime)
set(_korva_profile /opt/korva/config/current/dds/fastdds.xml)
set(KORVA_UNIT_ENV "[ -r /${_korva_unit_env} ] && . /${_korva_unit_env}; \
[ -r ${_korva_profile} ] && export FASTRTPS_DEFAULT_PROFILES_FILE=${_korva_profile};")
set(_korva_units)
foreach(type imu camera servo servo2 sonar w4k zrw k8 radar jfz system)
  set(KORVA_UNIT_TYPE ${type})
  set(KORVA_UNIT_PROGRAM korva_nuv_${type})
  set(KORVA_UNIT_EXTRA "")
  if(type MATCHES "^(servo|servo2|imu)$")
    # Sensor, control and fusion threads run under SCHED_FIFO at the highest priority.
    string(APPEND KORVA_UNIT_EXTRA "LimitRTPRIO=99\n")
  endif()
  # The statuses a normal stop ends with, besides 0: after stopping the motors on SIGINT or SIGTERM
  # the servo programs exit with the signal's number, and so does the system program once its
  # signal handling is installed. The other programs return 0 from rclcpp's shutdown.
  if(type MATCHES "^servo2?$")
    string(APPEND KORVA_UNIT_EXTRA "SuccessExitStatus=2 15\n")
  elseif(type STREQUAL "system")
    string(APPEND KORVA_UNIT_EXTRA "SuccessExitStatus=15\n")
  endif()
  if(type MATCHES "^(servo|servo2|jfz|k8)$")
    # However the program ended (killed outright, or dead before its handler ran), its motor
    # outputs go to 0. Its failure is written to the journal and changes nothing of the unit.
    string(APPEND KORVA_UNIT_EXTRA "ExecStopPost=-/opt/korva/bin/korva_nuv_outputs_off ${type}\n")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/deploy/systemd/korva-nuv-program.service.in
    ${CMAKE_BINARY_DIR}/systemd/korva-nuv-${type}.service @ONLY)
  list(APPEND _korva_units ${CMAKE_BINARY_DIR}/systemd/korva-nuv-${type}.service)
endforeach()
foreach(unit korva-nuv-manager korva-btn-reset-irq)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/systemd/${unit}.service.in ${CMAKE_BINARY_DIR}/systemd/${unit}.service
    @ONLY)
  list(APPEND _korva_units ${CMAKE_BINARY_DIR}/systemd/${unit}.service)
endforeach()
install(FILES ${_korva_units} DESTINATION ${KORVA_UNIT_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/korva-ntpsec.list DESTINATION lib/systemd/ntp-units.d
  RENAME 70-korva-ntpsec.list COMPONENT runtime)
# Socket buffer limits large enough for the DDS sockets' 4 MiB, read at boot.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/sysctl/60-korva.conf DESTINATION usr/lib/sysctl.d COMPONENT runtime)
# Removal stops every unit of the package: the boot units first, then the programs they started.
set(KORVA_UNIT_NAMES korva-nuv-manager.service korva-btn-reset-irq.service)
foreach(unit ${_korva_units})
  get_filename_component(unit ${unit} NAME)
  list(APPEND KORVA_UNIT_NAMES ${unit})
endforeach()
list(REMOVE_DUPLICATES KORVA_UNIT_NAMES)
list(JOIN KORVA_UNIT_NAMES " " KORVA_UNIT_NAMES)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/prerm.in ${CMAKE_BINARY_DIR}/debian/prerm @ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/KorvaPackage.cmake)

# Staging install and host packages, from what the build made. Both start the installed system
# program (browser port 5530).
foreach(test install package)
  add_test(NAME deploy_${test}_test COMMAND ${CMAKE_BINARY_DIR}/bin/korva_test_netns
    bash ${PROJECT_SOURCE_DIR}/deploy/test/${test}_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  # Sanitizer builds' binaries are many times larger: packaging them takes longer. A generous
  # bound: a busy machine (a CI runner of two cores) takes several times a quiet one's minute.
  math(EXPR _korva_deploy_timeout "900 * ${KORVA_TEST_TIME_SCALE}")
  set_tests_properties(deploy_${test}_test PROPERTIES TIMEOUT ${_korva_deploy_timeout} ENVIRONMENT ROS_LOCALHOST_ONLY=1
    ${KORVA_PORT_LOCK} korva_port_5530)
endforeach()

add_test(NAME deploy_boot_outcome_test COMMAND bash ${PROJECT_SOURCE_DIR}/deploy/test/boot_outcome_test.sh
  ${PROJECT_SOURCE_DIR})

# A cross build's installed tree, run here through the toolchain's emulator (qemu-user, with
# sim/qemu preloaded into the target's programs).
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME deploy_emulated_test COMMAND bash ${PROJECT_SOURCE_DIR}/deploy/test/emulated_test.sh
    ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR}
    -E LD_PRELOAD=$<TARGET_FILE:korva_sim_qemu>)
  set_tests_properties(deploy_emulated_test PROPERTIES TIMEOUT 600 ENVIRONMENT ROS_LOCALHOST_ONLY=1
    RESOURCE_LOCK korva_port_5530)
endif()
