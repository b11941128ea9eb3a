# How the program's code is compiled and how its executables are linked.
#
# project_warnings: the warnings every target of the project's own code is
# compiled with, the tests included; code built from elsewhere (GoogleTest
# from source) keeps its own.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion
  -Wsign-conversion -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Wcast-align)

# program_flags: the compile and link options of everything that goes into
# the shipped program (its own code, the platform layer, the entry point and
# the benchmark's floor). The program throws nothing and needs no type
# information, and no multiply-add is fused (that would change a product's
# rounding on machines that have one, aarch64 among them). Code is not padded
# to align functions, loops or jump targets: unpadded, the x86-64 program's
# paired console run is 1.1 to 1.7 % faster (3 x 3,000 rounds). Natively it is
# position-independent and, unless MATRIX_REPORT_HARDEN is off (sanitizer
# builds), hardened as a distribution builds its packages, with the control-flow
# protection of the machine: CET on x86, return-address signing and branch
# targets on aarch64.
add_library(program_flags INTERFACE)
target_link_libraries(program_flags INTERFACE project_warnings)
target_compile_options(program_flags INTERFACE -fno-exceptions -fno-rtti -ffp-contract=off
  -falign-functions=1 -falign-loops=1 $<$<CXX_COMPILER_ID:GNU>:-falign-jumps=1 -falign-labels=1>)
# Where the toolchain says the program compiled for speed would not fit its
# size (cmake/linux-musl.cmake), all of it is compiled for size.
if(MUSL_OPTIMIZE_FOR_SIZE)
  target_compile_options(program_flags INTERFACE -Os)
endif()
if(NOT WIN32)
  target_compile_options(program_flags INTERFACE -fPIE)
  if(MATRIX_REPORT_HARDEN)
    target_compile_options(program_flags INTERFACE
      -fstack-protector-strong -fstack-clash-protection -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
      target_compile_options(program_flags INTERFACE -fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      target_compile_options(program_flags INTERFACE -mbranch-protection=standard)
    endif()
    target_link_options(program_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

# link_as_program(<target> STATIC|DYNAMIC)
#
# Compiles and links an executable as the program is. Natively, STATIC links
# a static position-independent executable that needs nothing of the system
# it runs on; DYNAMIC links against the shared C library and loads nothing
# else. Either way unused sections are dropped. On Windows the C and C++
# runtimes always go into the exe (see the toolchain file). The musl
# toolchain files link static-pie only, and each such executable carries the
# start-up step that makes its RELRO region read-only, as glibc's own
# start-up does.
function(link_as_program target linkage)
  target_link_libraries(${target} PRIVATE program_flags)
  if(WIN32)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(linkage STREQUAL "STATIC" AND MATRIX_REPORT_C_LIBRARY STREQUAL "musl")
    # the toolchain file links static-pie
  elseif(linkage STREQUAL "STATIC")
    target_link_options(${target} PRIVATE -static-pie)
  elseif(linkage STREQUAL "DYNAMIC" AND NOT MATRIX_REPORT_C_LIBRARY STREQUAL "musl")
    target_link_options(${target} PRIVATE -pie -Wl,--as-needed)
  else()
    message(FATAL_ERROR "link_as_program: linkage is STATIC or DYNAMIC (not on musl), not ${linkage}")
  endif()
  if(MATRIX_REPORT_C_LIBRARY STREQUAL "musl")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/relro-musl.cc)
  endif()
endfunction()

# add_matrix_report_program(<target> STATIC|DYNAMIC)
#
# The program: its entry point over its code and the platform layer.
function(add_matrix_report_program target linkage)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/report/main.cc)
  target_link_libraries(${target} PRIVATE matrix_report_code platform_native)
  target_compile_definitions(${target} PRIVATE MATRIX_REPORT_VERSION="${PROJECT_VERSION}")
  link_as_program(${target} ${linkage})
  if(NOT WIN32)  # where unused sections are dropped, the version text stays
    target_link_options(${target} PRIVATE -Wl,--require-defined=MatrixReportVersion)
  else()
    # The exe is linked stripped, as it ships, then padded to a multiple of 8
    # with its checksum set: signing it then adds no padding of its own, and
    # removing an Authenticode signature gives back these very bytes.
    find_package(Python3 QUIET COMPONENTS Interpreter)
    if(NOT Python3_FOUND)
      message(FATAL_ERROR "Python 3 not found: install the Debian package python3")
    endif()
    target_link_options(${target} PRIVATE -s)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/authenticode.py pad
              $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
