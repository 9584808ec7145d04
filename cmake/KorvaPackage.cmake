# Debian packages from the install tree: `korva` (programs, libraries, units, factory tree) and
# `korva-probes` (the probe tools). `./korva package [armhf]` runs cpack in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korva developers <korva@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-board software of the Korva robot modules")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime probes)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_CROSSCOMPILING AND KORVA_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORVA_DEB_ARCH})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# Dependencies from the libraries actually linked. Our own libraries are found in the runtime
# package's staging folder (the probes' sibling), and the probes depend on that package.
# A cross build's root has no dpkg database for dpkg-shlibdeps: `./korva package armhf` gives the
# Depends from that root's shlibs instead.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/${KORVA_OPT}/lib)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME korva)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PROBES_PACKAGE_NAME korva-probes)
set(CPACK_DEBIAN_PROBES_PACKAGE_DEPENDS "korva (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Korva board programs, libraries, units and factory configuration")
set(CPACK_COMPONENT_PROBES_DESCRIPTION "Korva device probe tools")
include(CPack)
