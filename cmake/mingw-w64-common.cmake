# Shared part of the mingw-w64 toolchain files (mingw-w64-x86_64.cmake,
# mingw-w64-i686.cmake); they set VORNAK_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR, then include this file.
#
# The -posix compiler variant is preferred: its libstdc++ has std::thread and
# std::mutex. libgcc, libstdc++ and winpthread are linked statically into
# vornak.dll and every .exe, so that they need only system DLLs.
#
# C runtime: the Universal CRT (ucrtbase.dll through the api-ms-win-crt-*
# DLLs), the runtime of every Visual Studio 2015 and later program that uses
# the DLL runtime. A FILE* that such a host opened is then valid inside
# vornak.dll. Debian's mingw-w64 defaults to msvcrt.dll, so the build
#   - compiles with _UCRT (the headers then declare the UCRT's stdio), and
#   - links with a specs file that names libucrt.a where the driver's own
#     specs name libmsvcrt.a;
#   - the static winpthread calls _setjmp, which the UCRT exports as
#     __intrinsic_setjmp: the link resolves the one to the other.
set(CMAKE_SYSTEM_NAME Windows)

find_program(VORNAK_MINGW_CXX NAMES ${VORNAK_MINGW_TRIPLET}-g++-posix ${VORNAK_MINGW_TRIPLET}-g++ REQUIRED)
find_program(VORNAK_MINGW_CC NAMES ${VORNAK_MINGW_TRIPLET}-gcc-posix ${VORNAK_MINGW_TRIPLET}-gcc REQUIRED)
set(CMAKE_CXX_COMPILER ${VORNAK_MINGW_CXX})
set(CMAKE_C_COMPILER ${VORNAK_MINGW_CC})
find_program(CMAKE_RC_COMPILER NAMES ${VORNAK_MINGW_TRIPLET}-windres)
find_program(CMAKE_AR NAMES ${VORNAK_MINGW_TRIPLET}-gcc-ar-posix ${VORNAK_MINGW_TRIPLET}-ar)
find_program(CMAKE_RANLIB NAMES ${VORNAK_MINGW_TRIPLET}-gcc-ranlib-posix ${VORNAK_MINGW_TRIPLET}-ranlib)

set(CMAKE_FIND_ROOT_PATH /usr/${VORNAK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The driver's specs with the UCRT in place of msvcrt, written next to the
# build (the toolchain file also runs for CMake's own test projects, each of
# which gets its own copy).
execute_process(COMMAND ${VORNAK_MINGW_CXX} -dumpspecs OUTPUT_VARIABLE vornak_specs
  RESULT_VARIABLE vornak_specs_result)
if(NOT vornak_specs_result EQUAL 0 OR NOT vornak_specs MATCHES "-lmsvcrt")
  message(FATAL_ERROR "${VORNAK_MINGW_CXX} -dumpspecs gave no specs that link msvcrt")
endif()
string(REPLACE "-lmsvcrt" "-lucrt" vornak_specs "${vornak_specs}")
set(VORNAK_UCRT_SPECS "${CMAKE_BINARY_DIR}/${VORNAK_MINGW_TRIPLET}-ucrt.specs")
file(WRITE "${VORNAK_UCRT_SPECS}" "${vornak_specs}")

set(vornak_crt_defines "-D_UCRT")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(vornak_setjmp "-Wl,--defsym=__setjmp=___intrinsic_setjmp")
  # libstdc++ and winpthread were built for msvcrt, with its 32-bit time_t on
  # x86 (struct timespec of nanosleep, behind std::this_thread::sleep_for);
  # the UCRT's headers would make it 64-bit. The UCRT has the 32-bit time
  # functions too.
  string(APPEND vornak_crt_defines " -D_USE_32BIT_TIME_T")
else()
  set(vornak_setjmp "-Wl,--defsym=_setjmp=__intrinsic_setjmp")
endif()

# The runtime's part goes with the compiler flags, which CMake passes to the
# driver at link time as well: a project that sets its own
# CMAKE_EXE_LINKER_FLAGS stays on the UCRT. (The specs change nothing but the
# libraries linked; -Wl options do not reach a compile.)
set(CMAKE_C_FLAGS_INIT "${vornak_crt_defines} -specs=${VORNAK_UCRT_SPECS} ${vornak_setjmp}")
set(CMAKE_CXX_FLAGS_INIT "${vornak_crt_defines} -specs=${VORNAK_UCRT_SPECS} ${vornak_setjmp}")
# -static makes the driver pick libgcc.a, libstdc++.a and libwinpthread.a; the
# system DLLs are reached through their import libraries as always.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# Lets ctest run the cross-built test programs.
find_program(VORNAK_WINE NAMES wine wine64)
if(VORNAK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNAK_WINE})
endif()
