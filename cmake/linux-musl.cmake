# The toolchain of the Linux programs on the musl C library: Debian's GNU
# compiler for the target, compiling against musl's headers and linking a
# static position-independent executable from musl's start files, musl's libc
# and GCC's runtime library, with nothing of glibc on any search path.
#
# MUSL_MACHINE names the machine by its Debian architecture (the presets set
# it); what differs between machines is its row of machines.txt. MUSL_ROOT
# may name a musl built by tools/build-musl (include/, lib/ and built-from)
# where Debian has no musl-dev; by default build/musl/<machine> of this source
# tree. CMake reads toolchain files more than once in one scope, so every
# list here starts empty.
#
# Every header folder is named, in order: -nostdinc leaves out the compiler's
# default list, which holds glibc's headers (/usr/include and its multiarch
# folder). libstdc++'s own headers are used as they are, except
# bits/os_defines.h, which Debian configured for glibc; cmake/musl holds the
# replacement. Every library is named by its full path, so neither the
# compiler's library folders nor LIBRARY_PATH decide what is linked. Any
# folder may have spaces, quotes or other letters in its name: CMake quotes
# the header folders itself, and the link's files are quoted here.

# The machine's row.
include(${CMAKE_CURRENT_LIST_DIR}/machines.cmake)
machine_row(Debian "${MUSL_MACHINE}")
if(NOT MACHINE_FOUND)
  machine_names(_musl_names)
  message(FATAL_ERROR "MUSL_MACHINE is the Debian architecture of a machine in machines.txt "
                      "(${_musl_names}), not '${MUSL_MACHINE}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${MACHINE_UNAME})
set(MUSL_GNU_TRIPLE ${MACHINE_GNU})
set(MUSL_TRIPLE ${MACHINE_MUSL})
set(MUSL_DEBIAN_ARCH ${MACHINE_DEBIAN})
set(MUSL_CPU "${MACHINE_PROCESSOR}")
set(MUSL_QEMU ${MACHINE_EMULATOR})
set(MUSL_MACHINE_FLAGS "${MACHINE_COMPILE_OPTIONS}")
set(MUSL_OPTIMIZE_FOR_SIZE ${MACHINE_OPTIMIZE_FOR_SIZE})
set(MUSL_PAGE_SIZE ${MACHINE_PAGE_SIZE})
string(REGEX REPLACE ".* " "" LIBGCC_PACKAGE "${MACHINE_LINKED}")  # the last package linked in
if(NOT MACHINE_MUSL_FROM_SOURCE)
  string(REGEX REPLACE " .*" "" MUSL_PACKAGE "${MACHINE_LINKED}")  # and the first, musl-dev
endif()
if(MACHINE_MUSL_FROM_SOURCE AND NOT MUSL_ROOT)
  get_filename_component(MUSL_ROOT ${CMAKE_CURRENT_LIST_DIR}/../build/musl/${MUSL_MACHINE} ABSOLUTE)
endif()

# A machine other than the build machine's is a cross build, whose programs
# run under the emulator; the build machine's own runs its programs itself
# (and the tests' helpers and the benchmark with them).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(MUSL_QEMU "")
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
set(CMAKE_CXX_COMPILER ${MUSL_GNU_TRIPLE}-g++)
set(MATRIX_REPORT_C_LIBRARY musl)
if(MUSL_ROOT)
  # A musl of our own build: the version and source it was built from, for
  # the notices (tools/build-musl writes them).
  set(_musl_headers ${MUSL_ROOT}/include)
  set(_musl_libraries ${MUSL_ROOT}/lib)
  if(NOT EXISTS ${_musl_libraries}/libc.a OR NOT EXISTS ${MUSL_ROOT}/built-from)
    message(FATAL_ERROR "musl for ${MUSL_TRIPLE} not found in ${MUSL_ROOT}: build it with "
                        "tools/build-musl ${MUSL_DEBIAN_ARCH}")
  endif()
  file(STRINGS ${MUSL_ROOT}/built-from MUSL_VERSION REGEX "^Version: " LIMIT_COUNT 1)
  string(REGEX REPLACE "^Version: " "" MUSL_VERSION "${MUSL_VERSION}")
  set(MUSL_VERSION "${MUSL_VERSION}, built from its Debian source (tools/build-musl)")
else()
  set(_musl_headers /usr/include/${MUSL_TRIPLE})
  set(_musl_libraries /usr/lib/${MUSL_TRIPLE})
  if(NOT EXISTS ${_musl_libraries}/libc.a OR NOT EXISTS ${_musl_headers}/stdlib.h)
    message(FATAL_ERROR "musl for ${MUSL_TRIPLE} not found: install the Debian package musl-dev "
                        "for that architecture (tools/install-prerequisites)")
  endif()
endif()

# GCC's runtime folder (libgcc, crtbeginS.o, its own headers) and libstdc++'s
# two header folders, as the compiler itself reports them.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE _musl_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _musl_failed)
if(_musl_failed OR NOT EXISTS "${_musl_libgcc}")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} not found, or it has no libgcc")
endif()
get_filename_component(_musl_gcc_runtime ${_musl_libgcc} DIRECTORY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE _musl_search RESULT_VARIABLE _musl_failed)
string(REGEX MATCHALL "\n [^\n]*/c\\+\\+/[0-9]+[^\n]*" _musl_found "${_musl_search}")
list(TRANSFORM _musl_found STRIP)
list(FILTER _musl_found EXCLUDE REGEX "/backward$")
list(LENGTH _musl_found _musl_count)
if(_musl_failed OR NOT _musl_count EQUAL 2)
  message(FATAL_ERROR "libstdc++'s header folders not found in ${CMAKE_CXX_COMPILER}'s list")
endif()
set(_musl_libstdcxx)
foreach(_musl_folder IN LISTS _musl_found)
  get_filename_component(_musl_folder ${_musl_folder} REALPATH)
  list(APPEND _musl_libstdcxx ${_musl_folder})
endforeach()

# The replacement first (it must win over libstdc++'s own), then libstdc++,
# then musl, then GCC's own headers (intrinsics), after musl's as musl wants,
# each as -isystem.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/musl ${_musl_libstdcxx}
                                           ${_musl_headers} ${_musl_gcc_runtime}/include)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc ${MUSL_MACHINE_FLAGS}")

# _musl_quote(<variable> <file>...): the files as words of the link command,
# each quoted for the shell (and its $ kept from Ninja, which reads the rule
# first; the Makefile generators keep it themselves).
function(_musl_quote variable)
  set(words)
  foreach(file IN LISTS ARGN)
    string(REPLACE "'" "'\\''" file "${file}")
    if(CMAKE_GENERATOR MATCHES "Ninja")
      string(REPLACE "$" "$$" file "${file}")
    endif()
    string(APPEND words " '${file}'")
  endforeach()
  set(${variable} "${words}" PARENT_SCOPE)
endfunction()

# Only static-pie: rcrt1.o relocates the program itself at start. The linker
# is told so directly (what -static-pie makes of it where the driver knows
# that option; GCC 12's drivers for arm, mips and riscv ignore it and would
# link a program that asks for a dynamic loader). The program never unwinds
# its stack, so it goes without the index of its unwind tables
# (.eh_frame_hdr) that -static-pie adds: on i386 that index costs a page.
# The start files go before
# the objects; libc and libgcc (with libgcc_eh for what libgcc may need of
# it) after them, then the closing start files. A machine whose kernels may
# use larger pages than 4 KiB has its RELRO region end on such a page, so
# that the whole of it can be made read-only there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nostdlib -Wl,-pie,--no-dynamic-linker,-z,text")
if(MUSL_PAGE_SIZE)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-z,common-page-size=${MUSL_PAGE_SIZE}")
endif()
_musl_quote(_musl_start ${_musl_libraries}/rcrt1.o ${_musl_libraries}/crti.o
            ${_musl_gcc_runtime}/crtbeginS.o)
_musl_quote(_musl_libs ${_musl_libraries}/libc.a ${_musl_gcc_runtime}/libgcc.a
            ${_musl_gcc_runtime}/libgcc_eh.a)
_musl_quote(_musl_close ${_musl_gcc_runtime}/crtendS.o ${_musl_libraries}/crtn.o)
set(_musl_end "-Wl,--start-group${_musl_libs} -Wl,--end-group${_musl_close}")
# The link map beside each executable lists every file the link read, for
# tests/check_program_inputs.cmake.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS>\
${_musl_start} <OBJECTS> -o <TARGET> -Wl,-Map=<TARGET>.map <LINK_LIBRARIES> ${_musl_end}")
set(MUSL_LINK_FOLDERS ${_musl_libraries} ${_musl_gcc_runtime})

# Nothing is looked up among the host's libraries and headers.
set(CMAKE_FIND_ROOT_PATH ${_musl_libraries})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The try_compile projects of the configuration read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MUSL_MACHINE MUSL_ROOT)

if(MUSL_QEMU)
  find_program(MUSL_QEMU_PROGRAM ${MUSL_QEMU})
  if(MUSL_QEMU_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MUSL_QEMU_PROGRAM})
  endif()
endif()
