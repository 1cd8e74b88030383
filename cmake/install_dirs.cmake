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

# Where the system's programs look for the files of an install: what they
# read is fixed here, when configuring; the places for the prefix of each
# install are chosen when installing (install_places.cmake.in, run before
# every other install rule; the prefix is known only then, and CPack
# installs for /usr).
if(NOT WIN32)
  # OpenSSL's modules directory.
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(VORNAK_OSSL_MODULESDIR libcrypto modulesdir)
  endif()
  # Debian's python3: its version and the directories it imports from.
  find_program(VORNAK_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  set(VORNAK_SYSTEM_PYTHON_VERSION 3)
  set(VORNAK_SYSTEM_PYTHON_PATH)
  if(VORNAK_SYSTEM_PYTHON)
    execute_process(COMMAND ${VORNAK_SYSTEM_PYTHON} -c
        "import sys; print('%d.%d' % sys.version_info[:2]); print(';'.join(p for p in sys.path if p))"
      OUTPUT_VARIABLE python_facts OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_status)
    if(python_status EQUAL 0)
      string(REGEX REPLACE "\n.*" "" VORNAK_SYSTEM_PYTHON_VERSION "${python_facts}")
      string(REGEX REPLACE "^[^\n]*\n" "" VORNAK_SYSTEM_PYTHON_PATH "${python_facts}")
    endif()
  endif()
  # A build directory configured before kept the modules directory as a
  # fixed path relative to the prefix: automatic now.
  if(VORNAK_OPENSSL_MODULES_DIR STREQUAL "${CMAKE_INSTALL_LIBDIR}/ossl-modules")
    set(VORNAK_OPENSSL_MODULES_DIR "" CACHE STRING "" FORCE)
  endif()
  set(VORNAK_OPENSSL_MODULES_DIR "" CACHE STRING
    "Where vornak.so is installed, relative to the prefix or absolute (empty: where OpenSSL reads it, see install_places.cmake.in)")
  set(VORNAK_PYTHON_DIR "" CACHE STRING
    "Where the Python package vornak is installed, relative to the prefix or absolute (empty: where python3 reads it)")
  set(VORNAK_UDEV_RULES_DIR "" CACHE STRING
    "Where the udev rule is installed, relative to the prefix or absolute (empty: lib/udev/rules.d)")
  set(VORNAK_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix or absolute (empty: lib/systemd/system)")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install_places.cmake.in ${PROJECT_BINARY_DIR}/install_places.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/install_places.cmake ALL_COMPONENTS)
endif()
