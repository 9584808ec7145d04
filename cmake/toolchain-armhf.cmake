# Cross build for the boards' 32-bit ARM hard-float Linux with Debian's crossbuild-essential-armhf,
# against an armhf Debian root holding the development packages (KORVA_ARMHF_SYSROOT; `./korva
# package armhf` lays it out). Build-time generators (protoc, rosidl) run on the host; programs
# built here run under qemu-arm-static with that root as their library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
if(NOT KORVA_ARMHF_SYSROOT OR NOT EXISTS "${KORVA_ARMHF_SYSROOT}/usr/include")
  message(FATAL_ERROR "KORVA_ARMHF_SYSROOT must name an armhf Debian root (./korva package armhf makes one)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVA_ARMHF_SYSROOT)
set(CMAKE_SYSROOT ${KORVA_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L ${KORVA_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KORVA_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${KORVA_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${KORVA_ARMHF_SYSROOT}/usr/share/pkgconfig)
set(KORVA_DEB_ARCH armhf)
# GCC's note that passing some aggregates changed ABI in GCC 7.1 concerns only objects mixed with
# older compilers' (the whole tree and the root's libraries come from GCC 12): that note alone off.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# Large files on a 32-bit board: 64-bit off_t, so a log or image file over 2 GiB can be opened and
# sized. time_t stays 32-bit, as in the rest of Debian 12's armhf.
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
endforeach()
# The root's headers are named as on the board (/usr/include/...), not by their place here, in
# the binaries' file names (assertions, debug information), however the build spells the path.
file(RELATIVE_PATH _korva_sysroot_rel ${CMAKE_BINARY_DIR} ${KORVA_ARMHF_SYSROOT})
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS_INIT
    " -ffile-prefix-map=${KORVA_ARMHF_SYSROOT}= -ffile-prefix-map=${_korva_sysroot_rel}=")
endforeach()
