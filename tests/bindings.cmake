# Tests of the language interfaces: the C interface from a C program (on
# Linux against an emulated device here; on Windows under wine, run by
# scripts/test-windows).
enable_language(C)
add_executable(c_interface_test ${CMAKE_CURRENT_SOURCE_DIR}/c/c_interface_test.c)
target_link_libraries(c_interface_test PRIVATE vornak)
set_target_properties(c_interface_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
if(NOT WIN32)
  add_test(NAME c_interface
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/c_interface_check.sh $<TARGET_FILE:vornak_emu>
      $<TARGET_FILE:c_interface_test>)
  set_tests_properties(c_interface PROPERTIES TIMEOUT 120)
endif()

# The C++ engine with <random>, against emulated devices.
if(NOT WIN32)
  add_executable(engine_test ${CMAKE_CURRENT_SOURCE_DIR}/engine/engine_test.cpp)
  target_link_libraries(engine_test PRIVATE vornak vornak_emulator GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(engine_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  gtest_discover_tests(engine_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()

# The Python package (pytest, numpy) against emulated devices, and its
# offline pip installation. Debian's interpreter, which has python3-numpy
# and python3-pytest.
if(NOT WIN32 AND NOT VORNAK_SANITIZE)
  find_program(VORNAK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(VORNAK_PYTHON)
    execute_process(COMMAND ${VORNAK_PYTHON} -c "import numpy, pytest"
      RESULT_VARIABLE vornak_python_modules OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(VORNAK_PYTHON AND vornak_python_modules EQUAL 0)
    add_test(NAME python_package
      COMMAND ${VORNAK_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
    set_tests_properties(python_package PROPERTIES TIMEOUT 300
      ENVIRONMENT "VORNAK_LIBRARY=$<TARGET_FILE:vornak>;VORNAK_EMU=$<TARGET_FILE:vornak_emu>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
    add_test(NAME python_pip_install
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/python_install_check.sh ${VORNAK_PYTHON}
        ${PROJECT_SOURCE_DIR}/python $<TARGET_FILE:vornak>)
    set_tests_properties(python_pip_install PROPERTIES TIMEOUT 300)
  else()
    message(STATUS "python3 with numpy and pytest not found: the Python package is not tested")
  endif()
endif()

# The Go, Rust and .NET bindings against vornakd and an emulated device, each
# when its toolchain (Debian's) is present; scripts/test installs them.
if(NOT WIN32 AND NOT VORNAK_SANITIZE)
  find_program(VORNAK_GO NAMES go PATHS /usr/bin /usr/lib/go/bin NO_DEFAULT_PATH)
  if(VORNAK_GO)
    add_test(NAME go_binding
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/go_binding_check.sh ${VORNAK_GO}
        ${PROJECT_SOURCE_DIR}/bindings/go ${CMAKE_BINARY_DIR}/bindings/go
        $<TARGET_FILE:vornakd> $<TARGET_FILE:vornak_emu>)
    set_tests_properties(go_binding PROPERTIES TIMEOUT 300)
  else()
    message(STATUS "go (golang-go) not found: the Go binding is not tested")
  endif()
  if(EXISTS /usr/bin/cargo AND EXISTS /usr/bin/rustc AND EXISTS /usr/share/doc/librust-rand-core-dev)
    add_test(NAME rust_binding
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/rust_binding_check.sh ${PROJECT_SOURCE_DIR}/bindings/rust
        ${CMAKE_BINARY_DIR}/bindings/rust $<TARGET_FILE:vornakd> $<TARGET_FILE:vornak_emu>)
    set_tests_properties(rust_binding PROPERTIES TIMEOUT 600)
  else()
    message(STATUS "Debian's cargo, rustc or librust-rand-core-dev not found: the Rust binding is not tested")
  endif()
  find_program(VORNAK_MCS NAMES mcs PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(VORNAK_MONO NAMES mono PATHS /usr/bin NO_DEFAULT_PATH)
  if(VORNAK_MCS AND VORNAK_MONO)
    add_test(NAME dotnet_binding
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/dotnet_binding_check.sh ${VORNAK_MCS} ${VORNAK_MONO}
        ${PROJECT_SOURCE_DIR}/bindings/dotnet ${CMAKE_BINARY_DIR}/bindings/dotnet $<TARGET_FILE:vornak>
        $<TARGET_FILE:vornakd> $<TARGET_FILE:vornak_emu>)
    set_tests_properties(dotnet_binding PROPERTIES TIMEOUT 300)
  else()
    message(STATUS "mono and mcs (mono-devel) not found: the .NET binding is not tested")
  endif()
endif()
