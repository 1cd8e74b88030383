# A consumer built for the MSVC ABI without Visual Studio: clang for the
# *-windows-msvc target (VORNAK_MSVC_TARGET, default x86_64-pc-windows-msvc),
# linked by lld-link against the UCRT's and kernel32's import libraries of
# mingw-w64 (VORNAK_MINGW_TRIPLET) and nothing else; the stand-in <cstdio> of
# cmake/msvc-abi replaces the Visual Studio headers.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT VORNAK_MSVC_TARGET)
  set(VORNAK_MSVC_TARGET x86_64-pc-windows-msvc)
endif()
if(VORNAK_MSVC_TARGET MATCHES "^i[3-6]86")
  set(VORNAK_MINGW_TRIPLET i686-w64-mingw32)
  set(vornak_machine_flags "-Wl,/safeseh:no")
else()
  set(VORNAK_MINGW_TRIPLET x86_64-w64-mingw32)
  set(vornak_machine_flags "")
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNAK_MSVC_TARGET)
find_program(VORNAK_CLANGXX NAMES clang++ REQUIRED)
set(CMAKE_CXX_COMPILER ${VORNAK_CLANGXX})
set(CMAKE_CXX_COMPILER_TARGET ${VORNAK_MSVC_TARGET})
find_program(CMAKE_AR NAMES llvm-ar)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc)
# No Visual Studio runtime here to link CMake's test programs against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -I${CMAKE_CURRENT_LIST_DIR}/../../../cmake/msvc-abi")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-fuse-ld=lld -nostdlib -Wl,/nodefaultlib -Wl,/entry:host_main -Wl,/subsystem:console ${vornak_machine_flags}")
set(CMAKE_CXX_STANDARD_LIBRARIES
  "/usr/${VORNAK_MINGW_TRIPLET}/lib/libucrt.a /usr/${VORNAK_MINGW_TRIPLET}/lib/libkernel32.a"
  CACHE STRING "" FORCE)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
