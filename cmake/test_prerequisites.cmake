# What the tests and the benchmark need beyond a compiler, found once for
# both: GoogleTest and Python 3. Each missing one stops the configuration with
# one line naming the Debian package to install.

# GoogleTest comes from the system where it is installed for this target, and
# is built from the system's sources otherwise (cross builds). Built here, it
# keeps its own warnings and they are never errors: the project's flags are
# for the project's code.
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    if(CMAKE_CROSSCOMPILING)
      message(FATAL_ERROR "GoogleTest not found: install the Debian package googletest")
    endif()
    message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev")
  endif()
  set(INSTALL_GTEST OFF)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT Python3_FOUND)
  message(FATAL_ERROR "Python 3 not found: install the Debian package python3")
endif()
