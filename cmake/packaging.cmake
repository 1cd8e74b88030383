# Packages with CPack: from the Linux build three Debian packages (cpack -G
# DEB), one per install component (see install.cmake); from a Windows build
# one zip of everything (cpack -G ZIP). This file adds what only a Linux system
# needs (udev rule, systemd units, man pages, copyright and changelog files)
# and the CPack settings.
set(VORNAK_DEB_MAINTAINER "vornak maintainers <maintainers@users.noreply.c-seed-ab2f6bea.example>"
  CACHE STRING "Maintainer named in the packages and their changelog")
set(VORNAK_DEB_RUNTIME libvornak1)
set(VORNAK_DEB_DEVELOPMENT libvornak-dev)
set(VORNAK_DEB_TOOLS vornak)

if(NOT WIN32)
  # The udev rule goes below the prefix: with the package's /usr,
  # /usr/lib/udev/rules.d (install_places.cmake.in). (The daemon installs its
  # own program, unit and man page, in the tools component.)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-vornak.rules DESTINATION "\${VORNAK_UDEV_RULES_DEST}"
    COMPONENT tools)

  # Man pages, compressed as Debian expects (gzip -9n: no name, no time stamp).
  find_program(VORNAK_GZIP gzip)
  foreach(page vornak_cat vornak_test)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
    if(VORNAK_GZIP)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
        COMMAND ${VORNAK_GZIP} -9nc ${PROJECT_BINARY_DIR}/man/${page}.1 > ${PROJECT_BINARY_DIR}/man/${page}.1.gz
        DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1 VERBATIM)
      list(APPEND VORNAK_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    else()
      list(APPEND VORNAK_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.1)
    endif()
  endforeach()
  add_custom_target(vornak_man_pages ALL DEPENDS ${VORNAK_MAN_PAGES})
  install(FILES ${VORNAK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

  # Each package's own documentation folder: the copyright file and the
  # changelog (compressed, as for the man pages).
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  set(VORNAK_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
  if(VORNAK_GZIP)
    add_custom_command(OUTPUT ${VORNAK_CHANGELOG}.gz
      COMMAND ${VORNAK_GZIP} -9nc ${VORNAK_CHANGELOG} > ${VORNAK_CHANGELOG}.gz
      DEPENDS ${VORNAK_CHANGELOG} VERBATIM)
    set(VORNAK_CHANGELOG ${VORNAK_CHANGELOG}.gz)
  endif()
  add_custom_target(vornak_changelog ALL DEPENDS ${VORNAK_CHANGELOG})
  foreach(component runtime development tools)
    string(TOUPPER ${component} upper)
    set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORNAK_DEB_${upper}})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc} COMPONENT ${component})
    install(FILES ${VORNAK_CHANGELOG} DESTINATION ${doc} RENAME changelog.gz COMPONENT ${component})
  endforeach()
else()
  # The import library for Visual Studio hosts, where the Windows build makes one.
  install(FILES $<TARGET_LINKER_FILE_DIR:vornak>/vornak.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL
    COMPONENT development)
endif()

set(CPACK_PACKAGE_NAME vornak)
set(CPACK_PACKAGE_VENDOR "The vornak maintainers")
set(CPACK_PACKAGE_CONTACT "${VORNAK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Random numbers from Vornak USB hardware random-number generators")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME "windows-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VORNAK_DEB_RUNTIME})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${VORNAK_DEB_DEVELOPMENT})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VORNAK_DEB_TOOLS})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)

  # Synopsis (first line) and description of each package. (No
  # CPACK_PACKAGE_DESCRIPTION_SUMMARY here: CPack would put it before each.)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Vornak hardware random-number generator library
The vornak library authenticates, decrypts and pools the bytes of Vornak USB
hardware random-number generators and serves typed draws: bytes, bits,
integers, integers in a range and floating-point values, from device bytes
only or with the operating system's generator as a fallback.
.
This package holds the shared library.")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Vornak hardware random-number generator library - development files
The vornak library authenticates, decrypts and pools the bytes of Vornak USB
hardware random-number generators and serves typed draws.
.
This package holds the headers, the link to the shared library, the CMake
package (find_package(vornak)) and the pkg-config file.")
  # What the package holds beyond the programs, as the other parts of the
  # build add it (the daemon, the Python package).
  set(VORNAK_DEB_TOOLS_MORE)
  set(VORNAK_DEB_TOOLS_DEPENDS)
  if(TARGET vornakd)
    string(APPEND VORNAK_DEB_TOOLS_MORE "
.
vornakd (vornakd.service) owns the devices and serves their bytes to every
program, to the kernel's entropy pool and to virtual machines (EGD).")
  endif()
  if(TARGET vornak_pkcs11)
    string(APPEND VORNAK_DEB_TOOLS_MORE "
.
The PKCS#11 module libvornak-pkcs11.so offers the devices' bytes to Java,
NSS, GnuTLS, p11-kit and other PKCS#11 programs (not enabled in p11-kit by
default).")
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/vornak)
    string(APPEND VORNAK_DEB_TOOLS_MORE "
.
The Python package vornak draws from the devices, with a numpy bit generator.")
    set(VORNAK_DEB_TOOLS_DEPENDS ", python3")
  endif()
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "programs and services for Vornak hardware random-number generators
Programs and system integration for Vornak USB hardware random-number
generators: vornak_cat writes device bytes to standard output or feeds them
to the kernel's entropy pool, vornak_test checks a set-up. A udev rule gives
the plugdev group and the seat's user access to the devices, and the package
creates the vornak group.
.
The OpenSSL 3 provider module vornak.so lets OpenSSL draw from the devices
or seed its own generators from them.${VORNAK_DEB_TOOLS_MORE}")

  # Dependencies: dpkg-shlibdeps for the system libraries (the library of
  # this build is found in the build tree, and named explicitly).
  find_program(VORNAK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VORNAK_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/library)
  endif()
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${VORNAK_DEB_RUNTIME} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VORNAK_DEB_RUNTIME} (= ${PROJECT_VERSION}), adduser${VORNAK_DEB_TOOLS_DEPENDS}")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The runtime package runs ldconfig by trigger, and has no maintainer
  # scripts (deb_post_build.cmake removes those CPack adds).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_post_build.cmake)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
