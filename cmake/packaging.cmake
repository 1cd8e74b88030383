# Packages with CPack: from the Linux build a Debian package (cpack -G DEB),
# from a Windows build a zip (cpack -G ZIP). Both hold what the install rules
# install; this file adds what only a Linux system needs (udev rule, systemd
# unit, man pages, copyright file) and the CPack settings.
include(GNUInstallDirs)

if(NOT WIN32)
  # The udev rule and the unit go below the prefix: with the package's /usr,
  # /usr/lib/udev/rules.d and /usr/lib/systemd/system.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-vornak.rules DESTINATION lib/udev/rules.d)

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
  install(FILES ${VORNAK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vornak)
else()
  # The import library for Visual Studio hosts, where the Windows build makes one.
  install(FILES $<TARGET_LINKER_FILE_DIR:vornak>/vornak.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL)
endif()

set(CPACK_PACKAGE_NAME vornak)
set(CPACK_PACKAGE_VENDOR "The vornak maintainers")
set(VORNAK_PACKAGE_CONTACT "vornak maintainers <vornak@localhost>" CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${VORNAK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Random numbers from Vornak USB hardware random-number generators")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME "windows-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the rest.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The vornak library authenticates, decrypts and pools the bytes of Vornak
devices and serves typed draws. vornak_cat writes device bytes to standard
output or feeds them to the kernel's entropy pool; vornakd (vornakd.service)
serves them to every program, the kernel and virtual machines.
A udev rule gives the plugdev group and the seat's user access to the devices.")
  find_program(VORNAK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VORNAK_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # Our own maintainer scripts replace CPack's, so the ldconfig run that CPack
  # would add comes from a trigger instead.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm
    ${PROJECT_SOURCE_DIR}/packaging/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
