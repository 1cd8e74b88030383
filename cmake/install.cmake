# Installation: the headers, the library, a CMake package (find_package(vornak),
# target vornak::vornak) and a pkg-config file, and the programs.
#
# Every rule names its component, which decides its Debian package:
#   runtime     -> libvornak1     the shared library (and, on Windows, the DLL)
#   development -> libvornak-dev  headers, the .so link, import libraries,
#                                 CMake and pkg-config files
#   tools       -> vornak         programs, daemon, unit, udev rule, man pages,
#                                 the OpenSSL module, the Python package
# (The Windows zip holds all three.)
include(CMakePackageConfigHelpers)

target_include_directories(vornak PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vornak EXPORT vornakTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/library/include/vornak.h ${PROJECT_SOURCE_DIR}/library/include/vornak_status.h
  ${PROJECT_BINARY_DIR}/library/vornak_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(NOT WIN32)
  # The installed programs find the installed library below their prefix.
  set_target_properties(vornak_test vornak_cat PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS vornak_test vornak_cat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(WIN32)
  # vornak.lib, the import library for Visual Studio (MSVC ABI) hosts, beside
  # libvornak.dll.a; vornakConfig.cmake hands it to such consumers.
  install(FILES ${VORNAK_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

install(EXPORT vornakTargets NAMESPACE vornak:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornak
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornakConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornakConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornak)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornakConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornakConfig.cmake ${PROJECT_BINARY_DIR}/vornakConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornak COMPONENT development)

# The pkg-config file finds the prefix from its own place (relocatable).
file(RELATIVE_PATH VORNAK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vornak.pc.in ${PROJECT_BINARY_DIR}/vornak.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vornak.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
