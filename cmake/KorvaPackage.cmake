# Debian packages from the install tree: `korva` (programs, libraries, units, factory tree),
# `korva-probes` (the probe tools) and `korva-opencv` (what links OpenCV). `./korva package
# [armhf]` runs cpack in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The integrator's address goes here (-DKORVA_PACKAGE_MAINTAINER=...).
set(KORVA_PACKAGE_MAINTAINER "Korva developers <packages@korva.example>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${KORVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-board software of the Korva robot modules")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime probes opencv)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Stripped into the packages; the build tree keeps the unstripped binaries for debugging.
set(CPACK_STRIP_FILES ON)

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_CROSSCOMPILING AND KORVA_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORVA_DEB_ARCH})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# Dependencies from the libraries actually linked. Our own libraries are found in the runtime
# package's staging folder (the other packages' sibling), and the other packages depend on it.
# A cross build's root has no dpkg database for dpkg-shlibdeps: `./korva package armhf` gives the
# Depends from that root's shlibs instead.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/${KORVA_OPT}/lib)
# Binaries with packed relative relocations need glibc 2.36 (GLIBC_ABI_DT_RELR), which
# dpkg-shlibdeps 1.21 does not see: it takes libc6's minimum from the symbols they use (2.34). CPack
# runs it through deploy/debian/dpkg-shlibdeps, whose local shlibs entry says libc6 (>= 2.36).
if(KORVA_PACKED_RELOCATIONS AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/cpack-project.cmake
    "set(SHLIBDEPS_EXECUTABLE \"${PROJECT_SOURCE_DIR}/deploy/debian/dpkg-shlibdeps\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/debian/cpack-project.cmake)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME korva)
# The tools the programs run, besides what Essential and required packages give (sh, awk,
# coreutils' tee and touch, util-linux's fallocate, mkswap and swapon): systemctl, timedatectl and
# reboot/shutdown (manager, servo, IMU, reset button), ifconfig (every program's interface check,
# the system program's address), ip (manager's routes), ntpd (manager's time settings), fdisk and
# resize2fs (manager's SD-card step), sudo and i2cdetect (IMU sensor scan, the reset button's
# shutdown). timedatectl reaches timedated over the D-Bus system bus, which systemd only
# recommends: an image built without Recommends would have no bus. The postinst and postrm use
# deb-systemd-helper.
set(KORVA_TOOL_DEPENDS "systemd, systemd-sysv, default-dbus-system-bus | dbus-system-bus, \
init-system-helpers (>= 1.56), net-tools, iproute2, ntpsec, fdisk, e2fsprogs, sudo, i2c-tools")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${KORVA_TOOL_DEPENDS}")
# The hardware library's reachability check runs ping; no program of the package calls it. The
# reset button's factory image goes through the software-update client.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS iputils-ping)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS swupdate)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_BINARY_DIR}/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PROBES_PACKAGE_NAME korva-probes)
set(CPACK_DEBIAN_PROBES_PACKAGE_DEPENDS "korva (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_OPENCV_PACKAGE_NAME korva-opencv)
set(CPACK_DEBIAN_OPENCV_PACKAGE_DEPENDS "korva (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Korva board programs, libraries, units and factory configuration
The ROS 2 device program of each Korva module type, the board manager
that starts them, the system health program, the reset-button daemon,
the hardware access library and the factory configuration, installed
under /opt/korva with their systemd units.")
set(CPACK_COMPONENT_PROBES_DESCRIPTION "Korva device probe tools
Small command-line programs that initialise, ping and read each device
the Korva modules carry (GNSS receivers, IMUs, cameras, encoders,
environment and distance sensors, system readings), for bringing up and
checking a board.")
set(CPACK_COMPONENT_OPENCV_DESCRIPTION "Korva OpenCV camera plugin and AprilTag component
What of the Korva software links OpenCV, for camera boards that use it:
the OpenCV camera plugin of the hardware access library, the AprilTag
component with the component container that hosts it, and the OpenCV
camera probes. The camera program itself reads V4L2 and does not need
this package.")
include(CPack)
