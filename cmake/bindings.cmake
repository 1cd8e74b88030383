# Installation of the language interfaces: the C interface and the C++
# engine (development files), the Python package (tools).
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/library/vornak_c.h ${PROJECT_SOURCE_DIR}/library/vornak.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
