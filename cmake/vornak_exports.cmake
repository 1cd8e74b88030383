# Derives the export names of the library from its public headers, at build
# time (cmake -P). Every declaration marked VORNAK_EXPORT in HEADERS is taken
# by address in a generated probe source; the probe is compiled with the
# library's own compiler (GCC names: _Z12vnak_connectv) and, for Windows, with
# clang for the MSVC ABI of the same architecture (MSVC names:
# ?vnak_connect@@YAHXZ). The symbols that each object leaves undefined are the
# names as that compiler binds them. Names with C linkage come out the same
# from both.
#
# Variables (-D):
#   HEADERS       "|"-separated list of public headers whose VORNAK_EXPORT declarations are exported
#   INCLUDE_DIRS  "|"-separated include directories of the probe (the headers', vornak_export.h's)
#   WORK_DIR      directory for the probe source and objects
#   CXX, NM       the library's compiler and an nm that reads its objects
#   OUT_LIST      all export names, one per line, sorted
#   For Windows builds also:
#   CLANG, LLVM_NM, MSVC_TARGET (x86_64-pc-windows-msvc or i686-pc-windows-msvc),
#   MSVC_INCLUDE  directory with the stand-in <cstdio> (the UCRT's FILE)
#   OUT_DEF       module-definition file for linking vornak.dll: every name,
#                 each MSVC name an alias of its GCC name
#   OUT_MSVC_DEF  module-definition file for vornak.lib: the MSVC and C names
cmake_minimum_required(VERSION 3.25)

foreach(required HEADERS INCLUDE_DIRS WORK_DIR CXX NM OUT_LIST)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "vornak_exports.cmake: ${required} is not set")
  endif()
endforeach()
# Lists arrive with "|" between their items.
string(REPLACE "|" ";" HEADERS "${HEADERS}")
string(REPLACE "|" ";" INCLUDE_DIRS "${INCLUDE_DIRS}")
set(windows OFF)
if(DEFINED MSVC_TARGET)
  set(windows ON)
endif()
# A 32-bit x86 target puts an underscore before every C-level symbol name;
# export names go without it.
set(x86_underscore OFF)
if(MSVC_TARGET MATCHES "^i[3-6]86")
  set(x86_underscore ON)
endif()

# ---- The declarations ----------------------------------------------------------
set(identifiers)
set(data_identifiers)
set(includes)
foreach(header ${HEADERS})
  file(READ "${header}" text)
  # Comments out, so that a mention of VORNAK_EXPORT in prose does not count.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "VORNAK_EXPORT[^;(]*[^A-Za-z0-9_;(](vnak|vornak)_[A-Za-z0-9_]+[ \t\r\n]*[(;]"
    declarations "${text}")
  foreach(declaration ${declarations})
    # (A match that ended in ";" has lost it: ";" separates list items.)
    string(REGEX REPLACE ".*[^A-Za-z0-9_]((vnak|vornak)_[A-Za-z0-9_]+)[ \t\r\n(]*$" "\\1" name "${declaration}")
    if(NOT name MATCHES "^(vnak|vornak)_[A-Za-z0-9_]+$")
      message(FATAL_ERROR "cannot read the exported name in: ${declaration}")
    endif()
    list(APPEND identifiers ${name})
    if(declaration MATCHES "[^A-Za-z0-9_]extern[^A-Za-z0-9_]")
      list(APPEND data_identifiers ${name})
    endif()
  endforeach()
  get_filename_component(header_name "${header}" NAME)
  string(APPEND includes "#include \"${header_name}\"\n")
endforeach()
list(REMOVE_DUPLICATES identifiers)
if(NOT identifiers)
  message(FATAL_ERROR "no VORNAK_EXPORT declarations in ${HEADERS}")
endif()

set(probe "// Generated: takes the address of every exported name.\n${includes}")
string(APPEND probe "extern const void* const vornak_export_probe[];\nconst void* const vornak_export_probe[] = {\n")
foreach(name ${identifiers})
  string(APPEND probe "    (const void*)&${name},\n")
endforeach()
string(APPEND probe "};\n")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/export_probe.cpp" "${probe}")

set(include_flags)
foreach(dir ${INCLUDE_DIRS})
  list(APPEND include_flags "-I${dir}")
endforeach()

# probe_names(OUT NM OBJECT): the undefined symbols of the probe object
# as listed by the nm given first, with the import prefix __imp_ and (x86)
# the C-level underscore removed.
function(probe_names out_var nm object)
  execute_process(COMMAND ${nm} -u "${object}" OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${nm} -u ${object} failed")
  endif()
  string(REGEX REPLACE "\n" ";" lines "${listing}")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*U[ \t]+" "" name "${line}")
    string(STRIP "${name}" name)
    if(name STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "^__imp_" "" name "${name}")
    if(x86_underscore AND name MATCHES "^_")
      string(SUBSTRING "${name}" 1 -1 name)
    endif()
    list(APPEND names "${name}")
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# identifier_of(OUT NAME): the source identifier behind a GCC, MSVC or C name.
function(identifier_of out_var name)
  if(name MATCHES "^_Z([0-9]+)")
    set(length ${CMAKE_MATCH_1})
    string(LENGTH "_Z${length}" start)
    string(SUBSTRING "${name}" ${start} ${length} identifier)
  elseif(name MATCHES "^\\?([A-Za-z0-9_]+)@")
    set(identifier ${CMAKE_MATCH_1})
  else()
    set(identifier "${name}")
  endif()
  set(${out_var} "${identifier}" PARENT_SCOPE)
endfunction()

# names_by_identifier(PREFIX NAMES...): sets PREFIX_<identifier> for each
# exported identifier, failing when one is missing from NAMES.
function(names_by_identifier prefix)
  foreach(name ${ARGN})
    identifier_of(identifier "${name}")
    if(identifier IN_LIST identifiers)
      set(${prefix}_${identifier} "${name}" PARENT_SCOPE)
      set(found_${identifier} ON)
    endif()
  endforeach()
  foreach(identifier ${identifiers})
    if(NOT found_${identifier})
      message(FATAL_ERROR "the ${prefix} probe did not name ${identifier}")
    endif()
  endforeach()
endfunction()

# ---- The library's own compiler -------------------------------------------------
set(gnu_object "${WORK_DIR}/export_probe_gnu.o")
execute_process(COMMAND ${CXX} -std=c++20 ${include_flags} -c "${WORK_DIR}/export_probe.cpp"
    -o "${gnu_object}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the export probe does not compile with ${CXX}")
endif()
probe_names(gnu_names "${NM}" "${gnu_object}")
names_by_identifier(gnu ${gnu_names})

set(all_names)
foreach(identifier ${identifiers})
  list(APPEND all_names "${gnu_${identifier}}")
endforeach()

# ---- The MSVC ABI -----------------------------------------------------------------
if(windows)
  foreach(required CLANG LLVM_NM MSVC_INCLUDE OUT_DEF OUT_MSVC_DEF)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "vornak_exports.cmake: ${required} is not set")
    endif()
  endforeach()
  set(msvc_object "${WORK_DIR}/export_probe_msvc.obj")
  # -nostdinc: the stand-in <cstdio> gives the UCRT's FILE (struct _iobuf),
  # whose name is part of the decorated names of the two stream pointers.
  execute_process(COMMAND ${CLANG} --target=${MSVC_TARGET} -std=c++20 -nostdinc
      -I${MSVC_INCLUDE} ${include_flags} -c "${WORK_DIR}/export_probe.cpp" -o "${msvc_object}"
      RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the export probe does not compile with ${CLANG} --target=${MSVC_TARGET}")
  endif()
  probe_names(msvc_names "${LLVM_NM}" "${msvc_object}")
  names_by_identifier(msvc ${msvc_names})

  set(def "LIBRARY vornak.dll\nEXPORTS\n")
  set(msvc_def "LIBRARY vornak.dll\nEXPORTS\n")
  foreach(identifier ${identifiers})
    set(gnu "${gnu_${identifier}}")
    set(msvc "${msvc_${identifier}}")
    set(kind "")
    if(identifier IN_LIST data_identifiers)
      set(kind " DATA")
    endif()
    string(APPEND def "    ${gnu}${kind}\n")
    if(NOT msvc STREQUAL gnu)
      string(APPEND def "    ${msvc}=${gnu}${kind}\n")
      list(APPEND all_names "${msvc}")
    endif()
    string(APPEND msvc_def "    ${msvc}${kind}\n")
  endforeach()
  file(WRITE "${OUT_DEF}" "${def}")
  file(WRITE "${OUT_MSVC_DEF}" "${msvc_def}")
endif()

list(SORT all_names)
list(JOIN all_names "\n" list_text)
file(WRITE "${OUT_LIST}" "${list_text}\n")
