# Fails when the program's own objects need anything from outside beyond
# plain system-call wrappers and memory routines: a static C library is safe
# only while the program stays clear of the name service, locales, iconv and
# dlopen, and the C++ runtime is not linked in at all. Fails too when they do
# not call the stack protector's check, which shows they were compiled with
# it. Lists what they need.
# Run with -DNM=... -DOBJECTS=<libraries and objects, as a list>.
cmake_minimum_required(VERSION 3.25)
set(allowed
  # system-call wrappers
  read write poll fcntl fstat close _exit sigemptyset sigaddset pthread_sigmask sigaction tcgetattr
  nanosleep
  __errno_location
  # memory and string routines, plain and fortified
  memcpy memmove memset memcmp memchr strlen __memcpy_chk __memmove_chk __memset_chk
  # stack protector and fortified reads
  __stack_chk_fail __read_chk __poll_chk)

execute_process(COMMAND ${NM} --format=posix ${OBJECTS} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${OBJECTS}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(defined)
set(undefined)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    if(CMAKE_MATCH_2 STREQUAL "U")
      list(APPEND undefined ${CMAKE_MATCH_1})
    else()
      list(APPEND defined ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES undefined)
list(REMOVE_ITEM undefined ${defined})
list(SORT undefined)

set(refused)
foreach(symbol IN LISTS undefined)
  message(STATUS "needs ${symbol}")
  if(NOT symbol IN_LIST allowed)
    list(APPEND refused ${symbol})
  endif()
endforeach()
if(refused)
  message(FATAL_ERROR "the program's code needs ${refused}, beyond system calls and memory routines")
endif()
if(NOT "__stack_chk_fail" IN_LIST undefined)
  message(FATAL_ERROR "the program's code has no stack protector")
endif()
