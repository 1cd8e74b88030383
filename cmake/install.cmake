# Installation: the headers, the library, a CMake package (find_package(vornak),
# target vornak::vornak) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(vornak PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vornak EXPORT vornakTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/library/vornak.h ${PROJECT_SOURCE_DIR}/library/vornak_status.h
  ${PROJECT_BINARY_DIR}/library/vornak_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vornak_test vornak_cat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  # vornak.lib, the import library for Visual Studio (MSVC ABI) hosts, beside
  # libvornak.dll.a; vornakConfig.cmake hands it to such consumers.
  install(FILES ${VORNAK_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT vornakTargets NAMESPACE vornak:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornak)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornakConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornakConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornak)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornakConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornakConfig.cmake ${PROJECT_BINARY_DIR}/vornakConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornak)

configure_file(${PROJECT_SOURCE_DIR}/cmake/vornak.pc.in ${PROJECT_BINARY_DIR}/vornak.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vornak.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
