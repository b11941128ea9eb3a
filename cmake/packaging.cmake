# What a package installs, and the files that go with the program: natively
# the FHS layout (bin, man page, doc folder), on Windows the flat folder of
# the ZIP with its texts in CR LF. tools/release turns an install tree into
# the shipped archives.

# The one time that goes into any shipped file (see the file for where it
# comes from).
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
# tools/release reads the version from here.
file(WRITE ${PROJECT_BINARY_DIR}/version "${PROJECT_VERSION}\n")
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${MATRIX_REPORT_SOURCE_DATE_EPOCH})
string(TIMESTAMP MANUAL_DATE "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(staged ${PROJECT_BINARY_DIR}/packaging)

# write_text(<output> <line end> <input>...): the inputs one after another,
# a blank line between them, with LF or CRLF line ends.
function(write_text output line_end)
  set(text "")
  foreach(input IN LISTS ARGN)
    file(READ ${input} part)
    if(text)
      string(APPEND text "\n\n")
    endif()
    string(APPEND text "${part}")
  endforeach()
  string(REPLACE "\r\n" "\n" text "${text}")
  if(line_end STREQUAL "CRLF")
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE ${output} "${text}")
endfunction()

# package_version(<variable> <Debian package> <fallback>): the installed
# version of the package whose code the program links in, for the notices.
function(package_version variable package fallback)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package} OUTPUT_VARIABLE version
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT version)
    set(version "${fallback} (the version this notice was written for)")
  endif()
  set(${variable} "${version}" PARENT_SCOPE)
endfunction()

# THIRD-PARTY-NOTICES names the runtime code linked into the program: on
# Windows mingw-w64's and libgcc; in the musl builds musl and libgcc; in a
# native build on glibc, glibc and libgcc.
set(notices ${packaging}/notices)
if(WIN32)
  set(line_end CRLF)
  set(TEXT_SUFFIX .txt)
  package_version(MINGW_VERSION mingw-w64-i686-dev 10.0.0-3)
  package_version(LIBGCC_VERSION gcc-mingw-w64-i686-posix 12.2.0-14+deb12u1+25.2+b1)
  configure_file(${notices}/win32-intro.txt ${staged}/notices-intro.txt @ONLY)
  set(notice_parts ${staged}/notices-intro.txt ${notices}/mingw-w64.txt ${notices}/gcc-runtime.txt
                   ${notices}/GPL-3.txt)
elseif(MATRIX_REPORT_C_LIBRARY STREQUAL "musl")
  set(line_end LF)
  set(TEXT_SUFFIX "")
  if(NOT MUSL_ROOT)  # else the toolchain file says what musl was built from
    package_version(MUSL_VERSION ${MUSL_PACKAGE} 1.2.3-1)
  endif()
  package_version(LIBGCC_VERSION ${LIBGCC_PACKAGE} 12.2.0-14+deb12u1)
  configure_file(${notices}/linux-musl-intro.txt ${staged}/notices-intro.txt @ONLY)
  set(notice_parts ${staged}/notices-intro.txt ${notices}/musl.txt ${notices}/gcc-runtime.txt
                   ${notices}/GPL-3.txt)
else()
  set(line_end LF)
  set(TEXT_SUFFIX "")
  package_version(LIBC_VERSION libc6-dev 2.36-9+deb12u15)
  package_version(LIBGCC_VERSION libgcc-12-dev 12.2.0-14+deb12u1)
  configure_file(${notices}/linux-intro.txt ${staged}/notices-intro.txt @ONLY)
  set(notice_parts ${staged}/notices-intro.txt ${notices}/glibc.txt ${notices}/LGPL-2.1.txt
                   ${notices}/gcc-runtime.txt ${notices}/GPL-3.txt)
endif()
# wrapped(<variable> <width> <text>): the text's words in lines of at most
# width characters (a longer word stands alone).
function(wrapped variable width text)
  string(REPLACE " " ";" words "${text}")
  set(lines "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER width)
      string(APPEND lines "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${variable} "${lines}${line}" PARENT_SCOPE)
endfunction()

# The program's texts for the README and the man page, as the record of its
# transcript holds them, the one the tests compare the program's output with.
set(transcript_record ${PROJECT_SOURCE_DIR}/tests/fixtures/transcript.txt)
file(READ ${transcript_record} transcript_lines)
string(REPLACE "\r" "" transcript_lines "${transcript_lines}")  # file(READ) may keep them
string(REPLACE "\n" ";" transcript_lines "${transcript_lines}")
list(GET transcript_lines 0 HEADER_TEXT)
list(GET transcript_lines 22 PRODUCT_TEXT)
list(GET transcript_lines 23 EXIT_PROMPT)
# The stop message's template as its record holds it: the text before the
# code's three places, and the text between them and the location.
set(stop_message_record ${PROJECT_SOURCE_DIR}/tests/fixtures/stop_message.txt)
file(READ ${stop_message_record} stop_message)
string(FIND "${stop_message}" " at " stop_message_at)
math(EXPR stop_message_code "${stop_message_at} - 3")
string(SUBSTRING "${stop_message}" 0 ${stop_message_code} STOP_LEAD)
string(SUBSTRING "${stop_message}" ${stop_message_at} 4 STOP_AT)
foreach(text IN ITEMS HEADER_TEXT PRODUCT_TEXT EXIT_PROMPT STOP_LEAD STOP_AT)
  string(REPLACE " " "\\ " MAN_${text} "${${text}}")  # spaces that neither stretch nor break
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${transcript_record} ${stop_message_record})

# What the program file carries, for the README and the man page.
if(WIN32)
  set(PROGRAM_FILE_TEXT "matrix-report.exe is a 32-bit Windows console program. It carries the
mingw-w64 runtime and needs only KERNEL32.dll and msvcrt.dll, which every
Windows has.")
elseif(NOT program_linkage STREQUAL "STATIC")
  set(PROGRAM_FILE_TEXT "This matrix-report is linked against the system's shared C library.")
else()
  if(MATRIX_REPORT_C_LIBRARY STREQUAL "musl")
    set(c_library "the musl C library (MIT License)")
  else()
    set(c_library "the GNU C Library (glibc, LGPL 2.1)")
  endif()
  set(PROGRAM_FILE_TEXT "This matrix-report is a static position-independent program for
${CMAKE_SYSTEM_PROCESSOR} Linux. It carries ${c_library}
and needs no library of the system it runs on.")
  if(MUSL_CPU)
    include(${CMAKE_CURRENT_LIST_DIR}/machines.cmake)
    machine_names(names)
    list(POP_BACK names last)
    list(JOIN names ", " names)
    wrapped(released 72 "The same program is released for the Debian architectures ${names} and ${last}.")
    string(APPEND PROGRAM_FILE_TEXT "
It runs on ${MUSL_CPU}.
${released}")
  endif()
endif()
configure_file(${packaging}/README.txt ${staged}/README.in @ONLY)
write_text(${staged}/README${TEXT_SUFFIX} ${line_end} ${staged}/README.in)
write_text(${staged}/LICENSE${TEXT_SUFFIX} ${line_end} ${PROJECT_SOURCE_DIR}/LICENSE)
write_text(${staged}/THIRD-PARTY-NOTICES${TEXT_SUFFIX} ${line_end} ${notice_parts})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${packaging}/README.txt ${PROJECT_SOURCE_DIR}/LICENSE ${notices})
set(texts ${staged}/README${TEXT_SUFFIX} ${staged}/LICENSE${TEXT_SUFFIX}
          ${staged}/THIRD-PARTY-NOTICES${TEXT_SUFFIX})

if(WIN32)
  # The version block and the application manifest, in the exe's resources.
  set(MANIFEST ${staged}/matrix-report.manifest)
  configure_file(${packaging}/matrix-report.manifest.in ${MANIFEST} @ONLY)
  configure_file(${packaging}/matrix-report.rc.in ${staged}/matrix-report.rc @ONLY)
  target_sources(matrix-report PRIVATE ${staged}/matrix-report.rc)
  set_property(SOURCE ${staged}/matrix-report.rc APPEND PROPERTY OBJECT_DEPENDS ${MANIFEST})

  # As built: a strip would drop the padding that makes the exe's size a
  # multiple of 8 (the build links it stripped already).
  install(PROGRAMS $<TARGET_FILE:matrix-report> DESTINATION .)
  install(FILES ${texts} DESTINATION .)
else()
  configure_file(${packaging}/matrix-report.1.in ${staged}/matrix-report.1 @ONLY)
  install(TARGETS matrix-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${staged}/matrix-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${texts} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
