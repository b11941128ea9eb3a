# Fails when the program's own objects need anything from outside beyond
# plain system-call wrappers and memory routines: a static C library is safe
# only while the program stays clear of the name service, locales, iconv and
# dlopen, and the C++ runtime is not linked in at all. Fails too when they do
# not use the stack protector, which shows they were compiled with it. Lists
# what they need.
#
# The list depends on the C library and the machine. glibc's fortified
# routines exist in glibc only, so a musl build whose objects need them read
# glibc's headers. The musl programs make their RELRO region read-only
# themselves, from their own headers (the linker's __ehdr_start). Each
# machine adds what its compiler's code calls (its row of machines.txt).
# Run with -DNM=... -DOBJECTS=<libraries and objects, as a list>
# -DC_LIBRARY=glibc|musl -DMACHINE=<CMAKE_SYSTEM_PROCESSOR>.
cmake_minimum_required(VERSION 3.25)
set(allowed
  # system-call wrappers
  read write send poll fstat close ioctl _exit sigemptyset sigfillset sigaddset sigismember
  pthread_sigmask sigaction nanosleep syscall
  __errno_location
  # memory and string routines
  memcpy memmove memset memcmp memchr strlen
  # the stack protector's failure
  __stack_chk_fail)
if(C_LIBRARY STREQUAL "musl")
  list(APPEND allowed mprotect getauxval __ehdr_start)
elseif(C_LIBRARY STREQUAL "glibc")
  list(APPEND allowed __memcpy_chk __memmove_chk __memset_chk __read_chk __poll_chk)
else()
  message(FATAL_ERROR "C_LIBRARY is glibc or musl, not '${C_LIBRARY}'")
endif()

# Per machine, beyond that, what its row of machines.txt lists under Symbols
# (the machine found by its uname name): "local-protector" where
# position-independent code calls the stack protector's local alias
# __stack_chk_fail_local, "guard" where the stack protector
# reads its canary from the global __stack_chk_guard (the ABI has no place
# for it in the thread's block), "time64" on the 32-bit machines, whose musl
# names its calls that take a time or a stat result so, "got" where
# position-independent code finds its table by the linker's
# _GLOBAL_OFFSET_TABLE_, and the compiler's own helpers: division, the count
# of leading zeros where the machine has no instruction for it (riscv64's
# RV64GC) and (armel, without a floating-point unit) double arithmetic in
# libgcc, POWER's table pointer and register save and restore routines (the
# numbers depend on the code, so those are patterns).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/machines.cmake)
machine_row(Uname "${MACHINE}")
if(NOT MACHINE_FOUND)
  message(FATAL_ERROR "no symbol list for the machine '${MACHINE}': it has no row in machines.txt")
endif()
string(REPLACE " " ";" machine_symbols "${MACHINE_SYMBOLS}")
set(protector __stack_chk_fail)
foreach(entry IN LISTS machine_symbols)
  if(entry STREQUAL "local-protector")  # position-independent code calls the library's local alias
    set(protector __stack_chk_fail_local)
    list(APPEND allowed __stack_chk_fail_local)
  elseif(entry STREQUAL "guard")
    list(APPEND allowed __stack_chk_guard)
    list(APPEND protector __stack_chk_guard)
  elseif(entry STREQUAL "time64")
    list(APPEND allowed __fstat_time64 __nanosleep_time64)
  elseif(entry STREQUAL "got")
    list(APPEND allowed _GLOBAL_OFFSET_TABLE_)
  else()
    list(APPEND allowed ${entry})
  endif()
endforeach()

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
  set(found FALSE)
  foreach(pattern IN LISTS allowed)
    string(REPLACE "." "\\." pattern "${pattern}")
    if(symbol MATCHES "^${pattern}$")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    list(APPEND refused ${symbol})
  endif()
endforeach()
if(refused)
  message(FATAL_ERROR "the program's code needs ${refused}, beyond system calls and memory routines")
endif()
foreach(symbol IN LISTS protector)
  if(NOT symbol IN_LIST undefined)
    message(FATAL_ERROR "the program's code has no stack protector: it needs no ${symbol}")
  endif()
endforeach()
