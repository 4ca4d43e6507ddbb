# cmake -D exe=<test binary> -D out=<file> -P list_gtests.cmake
#
# Run after a test binary is linked: writes the full name of each of its tests
# (Suite.Test, Instance/Suite.Test/N, Suite/N.Test), one a line, for
# register_gtests.cmake to read when ctest starts.
execute_process(COMMAND "${exe}" --gtest_list_tests
                TIMEOUT 60 OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${out}")
  message(FATAL_ERROR "listing the tests of ${exe} failed (${status}):\n${listing}${errors}")
endif()
# Only the names are kept. A parameter's printed value (after "#") may hold
# characters that a CMake list reads as separators or brackets.
string(REGEX REPLACE "[;[]" "(" listing "${listing}")
string(REPLACE "]" ")" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  +([^ #]+)")
    if(suite STREQUAL "")
      message(FATAL_ERROR "${exe} listed the test '${CMAKE_MATCH_1}' before any suite")
    endif()
    string(APPEND names "${suite}.${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^([^ #.]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(WRITE "${out}" "${names}")
