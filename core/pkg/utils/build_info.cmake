# Writes the build information header from the checkout the sources sit in.
# Runs at every build (not only when the build is configured), so that a build
# after a new commit names that commit; the header is rewritten only when its
# content changes, so an unchanged revision rebuilds nothing.
#
#   cmake -DSOURCE_DIR=<sources> -DTEMPLATE=<build_info.h.in> -DOUTPUT=<header>
#         [-DGIT_EXECUTABLE=<git>] -P build_info.cmake
#
# The revision is the first seven characters of HEAD's commit and its time the
# commit's time in UTC; both are "UNKNOWN" when the sources are not a git
# checkout of their own (a release tarball, also one unpacked inside some other
# repository).
set(VANTORELM_BUILD_REVISION "UNKNOWN")
set(VANTORELM_BUILD_REVISION_TIME "UNKNOWN")

if(NOT GIT_EXECUTABLE)
  find_program(GIT_EXECUTABLE git)
endif()
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE _toplevel
    RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" _sources)
  if(_rc EQUAL 0)
    file(REAL_PATH "${_toplevel}" _toplevel)
  endif()
  if(_rc EQUAL 0 AND _toplevel STREQUAL _sources)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
              ${GIT_EXECUTABLE} show -s --format=%H%n%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE _head
      RESULT_VARIABLE _rc
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(_rc EQUAL 0)
      string(REPLACE "\n" ";" _head "${_head}")
      list(LENGTH _head _fields)
      if(_fields EQUAL 2)
        list(GET _head 0 _commit)
        list(GET _head 1 VANTORELM_BUILD_REVISION_TIME)
        string(SUBSTRING "${_commit}" 0 7 VANTORELM_BUILD_REVISION)
      endif()
    endif()
  endif()
endif()

configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
