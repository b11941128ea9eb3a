# Fails unless PROGRAM is a PE32 console program for i386 whose imports are
# all system DLLs of a clean Windows, and which may be loaded at any address
# (DYNAMIC_BASE, with its base relocations) into memory that cannot execute
# data (NX_COMPAT). Run with -DOBJDUMP=... -DPROGRAM=...
cmake_minimum_required(VERSION 3.25)
set(allowed KERNEL32.dll msvcrt.dll)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}")
endif()
if(NOT headers MATCHES "file format pei-i386")
  message(FATAL_ERROR "not a 32-bit x86 PE file")
endif()
if(NOT headers MATCHES "Subsystem[ \t]+00000003")
  message(FATAL_ERROR "not a console program")
endif()

foreach(flag IN ITEMS DYNAMIC_BASE NX_COMPAT)
  if(NOT headers MATCHES "DllCharacteristics[^\n]*\n([ \t]+[A-Z_]+\n)*[ \t]+${flag}\n")
    message(FATAL_ERROR "the DllCharacteristics lack ${flag}")
  endif()
endforeach()
if(NOT headers MATCHES "Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory")
  message(FATAL_ERROR "no base relocations: the exe cannot be moved")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
foreach(entry IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  message(STATUS "imports ${dll}")
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "imports ${dll}, which a clean Windows may lack")
  endif()
endforeach()
