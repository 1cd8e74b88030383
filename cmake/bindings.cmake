# Installation of the language interfaces: the C interface and the C++
# engine (development files), the Python package (tools).
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/library/include/vornak_c.h ${PROJECT_SOURCE_DIR}/library/include/vornak.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The Python package goes where Debian's python3 looks for packages
# (install_places.cmake.in).
if(NOT WIN32)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/vornak
    DESTINATION "\${VORNAK_PYTHON_DEST}" COMPONENT tools
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endif()
