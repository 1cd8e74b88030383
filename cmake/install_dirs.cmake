# Install directories. On Debian and its derivatives the library, its CMake
# package and its pkg-config file go in the multiarch directory
# (lib/x86_64-linux-gnu), whatever the prefix: the packages need it there, and
# the loader, pkg-config and CMake search it below /usr/local as well.
# GNUInstallDirs itself picks it only for the prefix /usr, and caches plain
# "lib" otherwise (which a build directory configured before keeps): that
# value is replaced too; any other choice is left as it is.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version
   AND (NOT DEFINED CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/ARCH)" FORCE)
endif()
include(GNUInstallDirs)
