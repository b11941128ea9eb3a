# Fails when the link of a musl program read any file from outside the
# folders it was meant to: musl's libraries, GCC's runtime folder and the
# build tree (the program's own objects and libraries, named relative to it).
# A glibc library or start file among them, through a search path such as
# LIBRARY_PATH, would mix the two C libraries. Lists what the link read.
# Run with -DMAP=<the link map> -DFOLDERS=<the allowed folders, as a list>.
cmake_minimum_required(VERSION 3.25)

set(allowed)
foreach(folder IN LISTS FOLDERS)
  get_filename_component(folder ${folder} REALPATH)
  list(APPEND allowed ${folder})
endforeach()
file(STRINGS ${MAP} loaded REGEX "^LOAD " ENCODING UTF-8)
if(NOT loaded)
  message(FATAL_ERROR "${MAP} lists no file the link read")
endif()
set(refused)
foreach(line IN LISTS loaded)
  string(REGEX REPLACE "^LOAD " "" input "${line}")
  message(STATUS "read ${input}")
  if(NOT input MATCHES "^/")  # relative to the build tree, or the linker's own stubs
    continue()
  endif()
  get_filename_component(folder ${input} DIRECTORY)
  get_filename_component(folder ${folder} REALPATH)
  if(NOT folder IN_LIST allowed)
    list(APPEND refused ${input})
  endif()
endforeach()
if(refused)
  message(FATAL_ERROR "the link read ${refused}, outside ${FOLDERS}")
endif()
