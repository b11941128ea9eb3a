# What the tests and the benchmark need beyond a compiler, found once for
# both: GoogleTest and Python 3. Each missing one stops the configuration with
# one line naming the Debian package to install. Debian's GoogleTest and
# libstdc++ are built for glibc, so the musl builds have no GoogleTest and run
# the tests that need none (program, e2e); MATRIX_REPORT_GOOGLETEST says which.

# GoogleTest comes from the system where it is installed for this target, and
# is built from the system's sources otherwise (cross builds). Built here, it
# keeps its own warnings and they are never errors: the project's flags are
# for the project's code.
if(MATRIX_REPORT_C_LIBRARY STREQUAL "musl")
  set(MATRIX_REPORT_GOOGLETEST OFF)
else()
  set(MATRIX_REPORT_GOOGLETEST ON)
  find_package(GTest QUIET)
endif()
set(MATRIX_REPORT_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built where no GoogleTest is installed for the target")
if(MATRIX_REPORT_GOOGLETEST AND NOT GTest_FOUND)
  if(NOT EXISTS ${MATRIX_REPORT_GOOGLETEST_SOURCES}/CMakeLists.txt)
    if(CMAKE_CROSSCOMPILING)
      message(FATAL_ERROR "GoogleTest not found: install the Debian package googletest")
    endif()
    message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev")
  endif()
  set(INSTALL_GTEST OFF)
  add_subdirectory(${MATRIX_REPORT_GOOGLETEST_SOURCES} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT Python3_FOUND)
  message(FATAL_ERROR "Python 3 not found: install the Debian package python3")
endif()
