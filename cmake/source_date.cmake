# The one time that goes into any shipped file, where it came from, and the
# commit the source is.
#
# The commit and its time come from the files git filled in when it made the
# source archive (packaging/source-date-epoch and packaging/source-commit),
# else from git, when the source folder is the top of a git checkout (the
# two compared as real paths, so a folder reached through a symlink is the
# same folder). git's read-only calls here trust that one folder even when
# another user owns it: whoever builds it runs its build scripts already.
#
# The time is the caller's SOURCE_DATE_EPOCH where one is given and not
# empty (a rebuilder pins it so), else the commit's, else none: the build
# then dates its files a fixed day, and tools/release refuses, giving git's
# reason.
#
# git runs with every setting that changes what it reads or packs fixed, and
# trusts that one folder; MATRIX_REPORT_GIT is that command, which
# tools/release uses for its own git calls (the check of the tree and the
# source archive), so the settings are named here alone.
#
# Sets MATRIX_REPORT_GIT, MATRIX_REPORT_GIT_ENVIRONMENT,
# MATRIX_REPORT_SOURCE_DATE_EPOCH, MATRIX_REPORT_SOURCE_DATE_FROM
# (SOURCE_DATE_EPOCH, packaging/source-date-epoch, git or none),
# MATRIX_REPORT_COMMIT, MATRIX_REPORT_COMMIT_TIME and MATRIX_REPORT_COMMIT_FROM
# (git or packaging/source-date-epoch; all three empty when unknown) and
# MATRIX_REPORT_NO_CHECKOUT (why git gave no commit, else empty). The build
# includes this file; tools/release runs it alone before it builds anything,
#   cmake -D SOURCE_DIR=<folder> -D OUTPUT_DIR=<folder> -P cmake/source_date.cmake
# and reads each result from the file of its name without MATRIX_REPORT_ in
# OUTPUT_DIR (GIT_COMMAND: its NAME=value settings, then the git command, one
# word a line).

if(CMAKE_SCRIPT_MODE_FILE)
  file(REAL_PATH "${SOURCE_DIR}" _date_source)
else()
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" _date_source)
endif()
# No system-wide attributes and no index refresh (another owner's checkout
# is read, never written); no signature checks in the log, no file-system
# monitor, no line-end conversion, no attributes file of the user's, one
# umask for the archive, no replaced objects.
set(MATRIX_REPORT_GIT_ENVIRONMENT GIT_ATTR_NOSYSTEM=1 GIT_OPTIONAL_LOCKS=0)
set(MATRIX_REPORT_GIT git -c "safe.directory=${_date_source}" -c log.showSignature=false
    -c core.fsmonitor=false
    -c core.autocrlf=false -c core.eol=lf -c core.attributesFile=/dev/null -c tar.umask=002
    --no-replace-objects)

# _date_git(<output variable> <arguments>...): runs a read-only git command in
# the source folder; on failure sets MATRIX_REPORT_NO_CHECKOUT to git's words.
function(_date_git output)
  foreach(setting IN LISTS MATRIX_REPORT_GIT_ENVIRONMENT)
    string(REGEX MATCH "^[^=]*" name "${setting}")
    string(LENGTH "${name}=" skip)
    string(SUBSTRING "${setting}" ${skip} -1 value)
    set(ENV{${name}} "${value}")
  endforeach()
  execute_process(COMMAND ${MATRIX_REPORT_GIT} ${ARGN}
                  WORKING_DIRECTORY "${_date_source}" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(failed MATCHES "^[0-9]+$" AND NOT failed EQUAL 0)
    set(MATRIX_REPORT_NO_CHECKOUT "git ${ARGV1}: ${err}" PARENT_SCOPE)
  elseif(failed)
    set(MATRIX_REPORT_NO_CHECKOUT "git did not run: ${failed}" PARENT_SCOPE)
  endif()
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# _date_checkout(): the commit and its time from git, where the source
# folder is the top of a checkout.
function(_date_checkout)
  _date_git(top rev-parse --show-toplevel)
  if(MATRIX_REPORT_NO_CHECKOUT)
    set(MATRIX_REPORT_NO_CHECKOUT "${MATRIX_REPORT_NO_CHECKOUT}" PARENT_SCOPE)
    return()
  endif()
  file(REAL_PATH "${top}" top)
  if(NOT top STREQUAL _date_source)
    set(MATRIX_REPORT_NO_CHECKOUT "${_date_source} is inside the git checkout ${top}, not the top of one"
        PARENT_SCOPE)
    return()
  endif()
  _date_git(commit rev-parse --verify HEAD^{commit})
  _date_git(time log -1 --format=%ct HEAD)
  if(MATRIX_REPORT_NO_CHECKOUT)
    set(MATRIX_REPORT_NO_CHECKOUT "${MATRIX_REPORT_NO_CHECKOUT}" PARENT_SCOPE)
  else()
    set(MATRIX_REPORT_COMMIT ${commit} PARENT_SCOPE)
    set(MATRIX_REPORT_COMMIT_TIME ${time} PARENT_SCOPE)
  endif()
endfunction()

set(MATRIX_REPORT_COMMIT "")
set(MATRIX_REPORT_COMMIT_TIME "")
set(MATRIX_REPORT_COMMIT_FROM "")
set(MATRIX_REPORT_NO_CHECKOUT "")
file(STRINGS "${_date_source}/packaging/source-date-epoch" _date_filled_time LIMIT_COUNT 1)
file(STRINGS "${_date_source}/packaging/source-commit" _date_filled_commit LIMIT_COUNT 1)
if(_date_filled_time MATCHES "^[0-9]+$" AND _date_filled_commit MATCHES "^[0-9a-f]+$")
  set(MATRIX_REPORT_COMMIT ${_date_filled_commit})
  set(MATRIX_REPORT_COMMIT_TIME ${_date_filled_time})
  set(MATRIX_REPORT_COMMIT_FROM packaging/source-date-epoch)
else()
  _date_checkout()
  if(MATRIX_REPORT_COMMIT)
    set(MATRIX_REPORT_COMMIT_FROM git)
  endif()
endif()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: \"$ENV{SOURCE_DATE_EPOCH}\"")
  endif()
  set(MATRIX_REPORT_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
  set(MATRIX_REPORT_SOURCE_DATE_FROM SOURCE_DATE_EPOCH)
elseif(MATRIX_REPORT_COMMIT_TIME)
  set(MATRIX_REPORT_SOURCE_DATE_EPOCH ${MATRIX_REPORT_COMMIT_TIME})
  set(MATRIX_REPORT_SOURCE_DATE_FROM ${MATRIX_REPORT_COMMIT_FROM})
else()
  set(MATRIX_REPORT_SOURCE_DATE_EPOCH 1767225600)  # 2026-01-01
  set(MATRIX_REPORT_SOURCE_DATE_FROM none)
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(name SOURCE_DATE_EPOCH SOURCE_DATE_FROM COMMIT COMMIT_TIME COMMIT_FROM NO_CHECKOUT)
    file(WRITE "${OUTPUT_DIR}/${name}" "${MATRIX_REPORT_${name}}\n")
  endforeach()
  list(JOIN MATRIX_REPORT_GIT_ENVIRONMENT "\n" _date_git_words)
  list(JOIN MATRIX_REPORT_GIT "\n" _date_git_command)
  string(APPEND _date_git_words "\n${_date_git_command}")
  file(WRITE "${OUTPUT_DIR}/GIT_COMMAND" "${_date_git_words}\n")
elseif(MATRIX_REPORT_SOURCE_DATE_FROM STREQUAL "none")
  message(STATUS "No commit time (${MATRIX_REPORT_NO_CHECKOUT}); the files are dated 2026-01-01")
endif()
