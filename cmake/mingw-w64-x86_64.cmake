# Cross build for 64-bit Windows with Debian's mingw-w64 (x86_64):
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The -posix compiler variant is preferred: its libstdc++ has std::thread and
# std::mutex. libgcc, libstdc++ and winpthread are linked statically into
# vornak.dll and every .exe, so that they need only system DLLs (msvcrt,
# kernel32, setupapi, advapi32). The DLL and its hosts link the same C runtime
# (msvcrt.dll), so a FILE* opened by the host is valid inside the DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORNAK_MINGW_TRIPLET x86_64-w64-mingw32)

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

# -static makes the driver pick libgcc.a, libstdc++.a and libwinpthread.a; the
# system DLLs are reached through their import libraries as always.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Lets ctest run the cross-built test programs.
find_program(VORNAK_WINE NAMES wine wine64)
if(VORNAK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNAK_WINE})
endif()
