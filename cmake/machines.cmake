# Reads the machine table (machines.txt at the top of the source): one
# paragraph of "Field: value" lines a machine, each opened by its Debian line.

set(MACHINE_TABLE ${CMAKE_CURRENT_LIST_DIR}/../machines.txt)
set(MACHINE_FIELDS Debian Uname GNU Musl Preset Processor Emulator Linked Packages Symbols Processor-Check
                   Compile-Options Optimize-For-Size Page-Size Musl-From-Source Processor-Below
                   Processor-At)

# machine_row(<field> <value>): the row whose <field> is <value>, as
# MACHINE_<FIELD> (in capitals, - as _) for every field, empty where the row
# has none, and MACHINE_FOUND.
function(machine_row field value)
  file(STRINGS ${MACHINE_TABLE} lines REGEX "^[A-Za-z-]+:")
  list(APPEND lines "Debian:")  # closes the last row
  set(found FALSE)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([A-Za-z-]+): *(.*)$" matched "${line}")
    set(key ${CMAKE_MATCH_1})
    set(text "${CMAKE_MATCH_2}")
    list(FIND MACHINE_FIELDS "${key}" known)
    if(known EQUAL -1)
      message(FATAL_ERROR "${MACHINE_TABLE}: '${line}' is no field the table's header names")
    endif()
    if(key STREQUAL "Debian")
      if(found)
        break()
      endif()
      foreach(name IN LISTS MACHINE_FIELDS)
        set(row_${name} "")
      endforeach()
    endif()
    set(row_${key} "${text}")
    if(key STREQUAL field AND text STREQUAL value)
      set(found TRUE)
    endif()
  endforeach()
  foreach(name IN LISTS MACHINE_FIELDS)
    string(TOUPPER ${name} variable)
    string(REPLACE "-" "_" variable ${variable})
    if(found)
      set(MACHINE_${variable} "${row_${name}}" PARENT_SCOPE)
    else()
      set(MACHINE_${variable} "" PARENT_SCOPE)
    endif()
  endforeach()
  set(MACHINE_FOUND ${found} PARENT_SCOPE)
endfunction()

# machine_names(<variable>): every machine's Debian name, in the table's order.
function(machine_names variable)
  file(STRINGS ${MACHINE_TABLE} lines REGEX "^Debian:")
  list(TRANSFORM lines REPLACE "^Debian: *" "")
  set(${variable} ${lines} PARENT_SCOPE)
endfunction()
