# Read by ctest: registers the tests of one test binary from the list its build
# wrote (list_gtests.cmake). The binary's own file, written when the tree is
# configured, sets before including this:
#   _brindlet_exe, _brindlet_exe_name  the binary's path and target name
#   _brindlet_target                   its component (the label of its tests)
#   _brindlet_list                     the list of its tests' full names
#   _brindlet_apart_file               a file setting _brindlet_apart, the test
#                                      files whose tests run one to a process
#   _brindlet_workdir                  where its tests run
#   _brindlet_group_size               how many tests may share a process
#   "_brindlet_file_of_<Suite.Test>"   the test file (stem) declaring each test
#
# A test process of the sanitized tree spends about half a second of CPU before
# and after its tests (loading the libraries, registering their globals, and
# the leak check's scan at exit). Most tests take less than that, so the tests
# of one file run together, up to _brindlet_group_size to a process, as one
# ctest test named <component>:<file> (or <component>:<file>(i/n) when the file
# needs several). Each test still runs alone in its process, under its full name,
# when its file asks for its own properties (labels, time, processors, running
# alone: brindlet_file_test_properties, brindlet_file_tests_apart), when its
# file is not known, or when it is disabled. <component>-<stem>_TESTS lists the
# ctest names of each file's tests, for the properties files read after this.

# ctest reads its files with no policies set; include() keeps this one's scope.
cmake_policy(VERSION 3.25)
if(NOT EXISTS "${_brindlet_list}")
  add_test("${_brindlet_exe_name}_NOT_BUILT" "${_brindlet_exe_name}_NOT_BUILT")
  return()
endif()
set(_brindlet_apart "")
if(EXISTS "${_brindlet_apart_file}")
  include("${_brindlet_apart_file}")
endif()

file(STRINGS "${_brindlet_list}" _brindlet_all)
set(_brindlet_grouped_stems "")
foreach(_brindlet_full IN LISTS _brindlet_all)
  # Parameterised tests are named Instance/Suite.Test/Value; typed ones Suite/N.Test.
  string(REGEX REPLACE "^([A-Za-z0-9_]+/)?([A-Za-z0-9_]+\\.[A-Za-z0-9_]+).*" "\\2"
         _brindlet_name "${_brindlet_full}")
  set(_brindlet_stem "${_brindlet_file_of_${_brindlet_name}}")
  if(_brindlet_full MATCHES "(^|[/.])DISABLED_" OR _brindlet_stem STREQUAL ""
     OR _brindlet_stem IN_LIST _brindlet_apart)
    add_test("${_brindlet_full}" "${_brindlet_exe}" "--gtest_filter=${_brindlet_full}"
             --gtest_also_run_disabled_tests)
    set_tests_properties("${_brindlet_full}" PROPERTIES
      WORKING_DIRECTORY "${_brindlet_workdir}" LABELS "${_brindlet_target}"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    if(_brindlet_full MATCHES "(^|[/.])DISABLED_")
      set_tests_properties("${_brindlet_full}" PROPERTIES DISABLED TRUE)
    endif()
    if(NOT _brindlet_stem STREQUAL "")
      list(APPEND ${_brindlet_target}-${_brindlet_stem}_TESTS "${_brindlet_full}")
    endif()
  else()
    if(NOT _brindlet_stem IN_LIST _brindlet_grouped_stems)
      list(APPEND _brindlet_grouped_stems "${_brindlet_stem}")
      set(_brindlet_members_${_brindlet_stem} "")
    endif()
    list(APPEND _brindlet_members_${_brindlet_stem} "${_brindlet_full}")
  endif()
endforeach()

# A group's tests are named in its filter one by one, so a group never takes a
# test it was not given. No skip expression: one skipped test would mark the
# whole group skipped, its failures too. A group gets the time of a few tests.
foreach(_brindlet_stem IN LISTS _brindlet_grouped_stems)
  set(_brindlet_members "${_brindlet_members_${_brindlet_stem}}")
  list(LENGTH _brindlet_members _brindlet_count)
  math(EXPR _brindlet_groups "(${_brindlet_count} + ${_brindlet_group_size} - 1) / ${_brindlet_group_size}")
  math(EXPR _brindlet_last "${_brindlet_groups} - 1")
  foreach(_brindlet_index RANGE ${_brindlet_last})
    math(EXPR _brindlet_first "${_brindlet_index} * ${_brindlet_group_size}")
    list(SUBLIST _brindlet_members ${_brindlet_first} ${_brindlet_group_size} _brindlet_chunk)
    list(JOIN _brindlet_chunk ":" _brindlet_filter)
    if(_brindlet_groups EQUAL 1)
      set(_brindlet_test "${_brindlet_target}:${_brindlet_stem}")
    else()
      math(EXPR _brindlet_number "${_brindlet_index} + 1")
      set(_brindlet_test "${_brindlet_target}:${_brindlet_stem}(${_brindlet_number}/${_brindlet_groups})")
    endif()
    add_test("${_brindlet_test}" "${_brindlet_exe}" "--gtest_filter=${_brindlet_filter}")
    set_tests_properties("${_brindlet_test}" PROPERTIES
      WORKING_DIRECTORY "${_brindlet_workdir}" LABELS "${_brindlet_target}" TIMEOUT 600)
    list(APPEND ${_brindlet_target}-${_brindlet_stem}_TESTS "${_brindlet_test}")
  endforeach()
endforeach()
