# Fails when the native program has lost a hardening property its headers
# show: a position-independent executable, read-only relocations bound at
# start (full RELRO), a stack that cannot execute, and, for the static
# program, no interpreter and no shared library needed; the dynamic one must
# have its interpreter. Run with -DREADELF=... -DPROGRAM=... -DLINKAGE=STATIC|DYNAMIC.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${READELF} -hlW --dynamic ${PROGRAM} OUTPUT_VARIABLE headers
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} could not read ${PROGRAM}")
endif()

function(require pattern what)
  if(NOT headers MATCHES "${pattern}")
    message(FATAL_ERROR "${PROGRAM} lacks ${what}")
  endif()
  message(STATUS "has ${what}")
endfunction()
function(refuse pattern what)
  if(headers MATCHES "${pattern}")
    message(FATAL_ERROR "${PROGRAM} has a ${what}")
  endif()
  message(STATUS "has no ${what}")
endfunction()

require("Type:[ \t]+DYN" "a position-independent type (DYN)")
require("Flags:[^\n]*PIE" "the PIE flag")
require("GNU_RELRO" "a RELRO segment")
require("\\(FLAGS\\)[ \t]+[^\n]*BIND_NOW" "BIND_NOW")
require("Flags:[^\n]*NOW" "the NOW flag")
require("GNU_STACK[^\n]+ RW  " "a stack that is not executable")
if(LINKAGE STREQUAL "STATIC")
  refuse("INTERP" "program interpreter")
  refuse("\\(NEEDED\\)" "shared library needed")
else()
  require("Requesting program interpreter" "a program interpreter")
endif()
