# The part the musl toolchain files share: Debian's GNU compiler for the
# target, compiling against musl's headers and linking a static
# position-independent executable from musl's start files, musl's libc and
# GCC's runtime library, with nothing of glibc on any search path.
#
# The including file sets CMAKE_CXX_COMPILER and MUSL_TRIPLE (the folder name
# Debian's musl-dev uses, e.g. x86_64-linux-musl). CMake reads toolchain files
# more than once in one scope, so every list here starts empty.
#
# Every header folder is named, in order: -nostdinc leaves out the compiler's
# default list, which holds glibc's headers (/usr/include and its multiarch
# folder). libstdc++'s own headers are used as they are, except
# bits/os_defines.h, which Debian configured for glibc; cmake/musl holds the
# replacement. Every library is named by its full path, so neither the
# compiler's library folders nor LIBRARY_PATH decide what is linked.

set(MATRIX_REPORT_C_LIBRARY musl)
set(_musl_headers /usr/include/${MUSL_TRIPLE})
set(_musl_libraries /usr/lib/${MUSL_TRIPLE})
if(NOT EXISTS ${_musl_libraries}/libc.a OR NOT EXISTS ${_musl_headers}/stdlib.h)
  message(FATAL_ERROR "musl for ${MUSL_TRIPLE} not found: install the Debian package musl-dev "
                      "for that architecture (tools/install-prerequisites)")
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
# then musl, then GCC's own headers (intrinsics), after musl's as musl wants.
set(_musl_order ${CMAKE_CURRENT_LIST_DIR}/musl ${_musl_libstdcxx} ${_musl_headers}
                ${_musl_gcc_runtime}/include)
list(TRANSFORM _musl_order PREPEND "-isystem ")
list(JOIN _musl_order " " _musl_order)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc ${_musl_order}")

# Only static-pie: rcrt1.o relocates the program itself at start. The start
# files go before the objects; libc and libgcc (with libgcc_eh for what libgcc
# may need of it) after them, then the closing start files.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie -nostdlib")
set(_musl_start "${_musl_libraries}/rcrt1.o ${_musl_libraries}/crti.o \
${_musl_gcc_runtime}/crtbeginS.o")
set(_musl_end "-Wl,--start-group ${_musl_libraries}/libc.a ${_musl_gcc_runtime}/libgcc.a \
${_musl_gcc_runtime}/libgcc_eh.a -Wl,--end-group ${_musl_gcc_runtime}/crtendS.o \
${_musl_libraries}/crtn.o")
# The link map beside each executable lists every file the link read, for
# tests/check_program_inputs.cmake.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> \
${_musl_start} <OBJECTS> -o <TARGET> -Wl,-Map=<TARGET>.map <LINK_LIBRARIES> ${_musl_end}")
set(MUSL_LINK_FOLDERS ${_musl_libraries} ${_musl_gcc_runtime})

# Nothing is looked up among the host's libraries and headers.
set(CMAKE_FIND_ROOT_PATH ${_musl_libraries})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
