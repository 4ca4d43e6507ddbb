# Build rules shared by every component.

set(BRINDLET_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

if(BRINDLET_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
find_package(fmt REQUIRED)

# Boost.Asio and Boost.Beast are compiled once, into brindlet-asio, rather than
# inline in every file that includes them; every component links it. The
# definitions hold for the whole tree, as the headers must be read the same way
# everywhere. Boost 1.74 finds clang's coroutine support only through
# <experimental/coroutine>, which libstdc++ does not have; both compilers do
# support co_await here, and g++ would announce it anyway.
find_package(Boost REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_HAS_CO_AWAIT=1)
if(BRINDLET_SHARED)
  add_library(brindlet-asio SHARED ${CMAKE_CURRENT_LIST_DIR}/asio_beast.cpp)
else()
  add_library(brindlet-asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_beast.cpp)
endif()
target_link_libraries(brindlet-asio PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# nlohmann-json's JSON type and its parser for text are compiled once too, into
# brindlet-json, which every component links: its include folder comes first,
# and its nlohmann/json.hpp reads the library's header and then declares them
# compiled there (json-once/nlohmann/json.hpp says what it saves).
find_package(nlohmann_json REQUIRED)
if(BRINDLET_SHARED)
  add_library(brindlet-json SHARED ${CMAKE_CURRENT_LIST_DIR}/json_once.cpp)
else()
  add_library(brindlet-json STATIC ${CMAKE_CURRENT_LIST_DIR}/json_once.cpp)
endif()
target_include_directories(brindlet-json BEFORE PUBLIC ${CMAKE_CURRENT_LIST_DIR}/json-once)
target_link_libraries(brindlet-json PUBLIC nlohmann_json::nlohmann_json)

set(BRINDLET_WARNINGS -Wall -Wextra)
# Once it inlines them (-O2), g++ before 14 takes the global operator new inside
# Asio's coroutine-frame allocator and the frame's own operator delete for a
# mismatched pair, and warns at every coroutine; the two are Asio's matched
# pair (both end in the global operators).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  list(APPEND BRINDLET_WARNINGS -Wno-mismatched-new-delete)
endif()
# g++ collects its garbage first at 128 MB of heap, then at each doubling; a
# unit that instantiates Asio's coroutines or Beast's streams walks 1 to 2 GB
# of live trees at each of its later collections. Starting them at 1 GB took
# 5 % off the CPU of the sanitized build of the host's end-to-end tests and all
# below them (205 steps, 2,158 to 2,047 s; a unit of the host's program 43-47 s
# to 38.5 s) for a fifth more memory per heavy unit (1.9 to 2.3 GB, a WebSocket
# door's 2.1 to 2.6 GB): still within the heavy jobs' share below. 0 leaves
# g++'s own threshold (a machine short of memory).
set(BRINDLET_GCC_COLLECT_FROM_KB 1048576 CACHE STRING "Heap (KiB) at which g++ first collects its garbage; 0: its default")
if(BRINDLET_GCC_COLLECT_FROM_KB GREATER 0)
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=${BRINDLET_GCC_COLLECT_FROM_KB}>)
endif()
set(BRINDLET_SANITIZER_FLAGS)
if(BRINDLET_SANITIZE)
  # Three of UBSan's checks are left out. The null and alignment checks sit on
  # every dereference and pointer-overflow on every pointer step; each site
  # carries a record the loader must relocate at every start. Together they
  # made nine tenths of a sanitized object's data and a program's start cost
  # seconds (2.5 s of CPU for `brindlet --version`), paid again by every test
  # binary and every program a test starts. AddressSanitizer already reports a
  # null dereference and every access out of bounds; the other checks (integer
  # overflow, shifts, bounds, enums, bools, dynamic types, ...) stay.
  set(BRINDLET_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
                               -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${BRINDLET_SANITIZER_FLAGS})
  add_link_options(${BRINDLET_SANITIZER_FLAGS})
else()
  # Crash capture walks frame pointers: every build keeps them.
  add_compile_options(-fno-omit-frame-pointer)
endif()
# lld links in a fraction of the default linker's time, which counts when a build
# links several hundred sanitized test binaries; without it the default linker stays.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld BRINDLET_HAVE_LLD)
if(BRINDLET_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
if(BRINDLET_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRINDLET_FUZZ needs clang (libFuzzer)")
  endif()
  # libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts
  # at level 202002; clang 16 implements them but still announces 201907.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  # Every library is instrumented for coverage; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test files of one component are compiled together: one test binary per component,
# its files compiled in batches of this many to a unit. A batch shares the parsing of
# the headers its files have in common, which is most of a sanitized test's compile
# time; a larger batch costs more to rebuild when one of its files is edited.
# Batches of 12 cost the sanitized test objects 6 % less CPU than batches of 6
# (2,249 against 2,395 CPU-s, a fresh tree on 7 cores), and the largest unit
# (the host's end-to-end tests) stays under 3 GB, within a heavy job's share.
option(BRINDLET_TEST_UNITY "Compile each component's test files in batches (unity build)" ON)
set(BRINDLET_TEST_UNITY_BATCH 12 CACHE STRING "Test files per compile unit when BRINDLET_TEST_UNITY is on")
# The same for each component's library sources. Half of a library file's compile
# time goes to instantiating the templates (Asio's coroutines, JSON, formatting)
# that its neighbours instantiate too; a batch does it once.
option(BRINDLET_UNITY "Compile each component's library sources in batches (unity build)" ON)
set(BRINDLET_UNITY_BATCH 8 CACHE STRING "Library files per compile unit when BRINDLET_UNITY is on")
# The largest libraries (the host's program, the Player, the doors, the shell)
# share more: most of their files await the same Asio operations and build the
# same JSON and Beast types, and a unit of 16 of the host's files costs 35 %
# less CPU than two of 8 (sanitized; a unit stays under 2 GB). Those components
# ask for this batch with UNITY_BATCH. Smaller libraries keep the batch above:
# larger batches there gain little and join files whose file-local names clash.
set(BRINDLET_LARGE_UNITY_BATCH 16 CACHE STRING "Library files per compile unit of the largest components")

# Compile jobs are limited by memory as well as by cores. The units that
# instantiate Beast's WebSocket streams and the host's coroutine-heavy program
# reach 1.5 to 3 GB each (sanitized Debug; optimised units are smaller), while
# most units stay under 1 GB: eight heavy units at once do not fit a 24 GB
# machine. Those targets compile in the pool brindlet_heavy, one job per
# BRINDLET_HEAVY_JOB_MB of BRINDLET_BUILD_MEMORY_MB (the machine's memory
# unless told less, as scripts/test does when two trees build at once); the
# other units take whatever jobs -j allows.
cmake_host_system_information(RESULT _brindlet_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
set(BRINDLET_BUILD_MEMORY_MB ${_brindlet_memory_mb} CACHE STRING
    "Memory (MiB) the compilers of this tree may use together; sizes the pool of heavy compile jobs")
# Optimised, the same units stay under 2.4 GB (Beast's TLS WebSocket stream
# 2.3 GB, the doors' link 2.3 GB, the host's largest program unit 1.5 GB):
# a tree without the sanitizers sets aside less for each.
if(BRINDLET_SANITIZE)
  set(_brindlet_heavy_job_mb 4096)
else()
  set(_brindlet_heavy_job_mb 3072)
endif()
set(BRINDLET_HEAVY_JOB_MB ${_brindlet_heavy_job_mb} CACHE STRING "Memory (MiB) set aside for each heavy compile job")
math(EXPR _brindlet_heavy_jobs "${BRINDLET_BUILD_MEMORY_MB} / ${BRINDLET_HEAVY_JOB_MB}")
if(_brindlet_heavy_jobs LESS 1)
  set(_brindlet_heavy_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS brindlet_heavy=${_brindlet_heavy_jobs})

# brindlet_heavy_compile(<target>...)
#
# Compiles the named targets (those that exist) in the pool of heavy jobs.
function(brindlet_heavy_compile)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE brindlet_heavy)
    endif()
  endforeach()
endfunction()

# brindlet_hot_sources(<target> <file>...)
#
# Files of <target> whose loops touch every sample of every picture. The
# sanitized test tree is a Debug build, whose -O0 runs such a loop ten to
# twenty times slower than the product does: a Player there spent a quarter of
# its CPU widening samples. In a Debug build these files alone are compiled
# with -O2 (still sanitized, still with line tables), in a unit of their own.
function(brindlet_hot_sources target)
  foreach(file IN LISTS ARGN)
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS $<$<CONFIG:Debug>:-O2> SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# brindlet_namespace_unit_member(<var> <dir> <source> <namespace> [<NAME=value>...])
#
# Appends to <var> the text that puts <dir>/<source> into one compile unit with
# other whole sources (fuzz targets and benchmarks, which the tree compiles in
# batches where the headers they share are most of their cost): its #include
# lines first, then the source itself inside namespace <namespace>, so that its
# file-local names and using directives stay apart from the others' and its own
# includes are no-ops there (the macros defined before its last include are
# hoisted with them); each macro of ARGN is defined around it. The unit names
# the source relative to <dir> (which the unit's target has among its include
# folders), so that clones in other folders share a compiler cache. The lines
# are read when cmake runs: an edited source re-runs cmake, and an include it
# gains is hoisted too.
function(brindlet_namespace_unit_member var dir source ns)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/${source})
  # The includes, and the macros defined among them for the headers' sake.
  file(STRINGS ${dir}/${source} lines REGEX "^#(include|define|undef)")
  set(hoisted "")
  set(pending "")
  foreach(line IN LISTS lines)
    string(APPEND pending "${line}\n")
    if(line MATCHES "^#include")
      string(APPEND hoisted "${pending}")
      set(pending "")
    endif()
  endforeach()
  set(defs "")
  set(undefs "")
  foreach(define IN LISTS ARGN)
    if(define MATCHES "^([^=]+)=(.*)$")
      string(APPEND defs "#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
      string(APPEND undefs "#undef ${CMAKE_MATCH_1}\n")
    else()
      string(APPEND defs "#define ${define}\n")
      string(APPEND undefs "#undef ${define}\n")
    endif()
  endforeach()
  set(text "${${var}}\n${hoisted}namespace ${ns} {\n${defs}#include \"${source}\"\n${undefs}}  // namespace ${ns}\n")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# brindlet_test_leak_suppressions(<exe>)
#
# Gives a test binary (or fuzz replay) of a sanitized build the tree's default
# list of third-party leaks to pass over. Programs define their own list in
# their main; libraries define none.
function(brindlet_test_leak_suppressions exe)
  if(BRINDLET_SANITIZE OR BRINDLET_FUZZ)
    target_sources(${exe} PRIVATE ${BRINDLET_CMAKE_DIR}/test_leak_suppressions.cpp)
    # The list is its own unit: a unity batch would give its definition to the
    # test file beside it.
    set_source_files_properties(${BRINDLET_CMAKE_DIR}/test_leak_suppressions.cpp
                                TARGET_DIRECTORY ${exe} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# The options, includes and libraries every test binary of a component gets.
function(_brindlet_test_binary exe target test_libs test_support test_defs)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                            ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${BRINDLET_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${target} ${test_libs}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  if(test_support)
    target_link_libraries(${exe} PRIVATE ${target}-test-support)
  endif()
  target_compile_definitions(${exe} PRIVATE ${test_defs})
  brindlet_test_leak_suppressions(${exe})
  if(BRINDLET_SANITIZE)
    # Sanitized test binaries of the larger components reach hundreds of MB each:
    # without position independence they carry no relocation table, and their
    # debug sections are kept compressed (stack traces still name lines).
    target_link_options(${exe} PRIVATE -no-pie -Wl,--compress-debug-sections=zlib)
  endif()
endfunction()

# Tests of one file that share a test process; see cmake/register_gtests.cmake.
set(BRINDLET_TEST_GROUP_SIZE 8 CACHE STRING "Tests of one file that run in one test process")

# _brindlet_register_tests(<exe> <target> <test files...>)
#
# Registers the tests of the test binary <exe> of component <target> with ctest.
# Its build lists the tests it holds; ctest reads that list through a file
# written here, which names the file each test is declared in (from the TEST,
# TEST_F and TEST_P lines of its sources) and hands over to
# register_gtests.cmake.
function(_brindlet_register_tests exe target)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}-list.txt)
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D exe=$<TARGET_FILE:${exe}> -D out=${list_file}
            -P ${BRINDLET_CMAKE_DIR}/list_gtests.cmake
    VERBATIM)
  set(body "set(_brindlet_exe [==[$<TARGET_FILE:${exe}>]==])\n")
  string(APPEND body
    "set(_brindlet_exe_name ${exe})\n"
    "set(_brindlet_target ${target})\n"
    "set(_brindlet_list [==[${list_file}]==])\n"
    "set(_brindlet_apart_file [==[${CMAKE_CURRENT_BINARY_DIR}/${target}-apart.cmake]==])\n"
    "set(_brindlet_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(_brindlet_group_size ${BRINDLET_TEST_GROUP_SIZE})\n")
  foreach(test IN LISTS ARGN)
    get_filename_component(stem ${test} NAME_WE)
    string(APPEND body "set(${target}-${stem}_TESTS)\n")
    file(STRINGS ${test} declarations
         REGEX "^[ \t]*(TEST|TEST_F|TEST_P)[ \t]*\\([ \t]*[A-Za-z0-9_]+[ \t]*,[ \t]*[A-Za-z0-9_]+")
    foreach(line IN LISTS declarations)
      string(REGEX REPLACE "^[ \t]*TEST(_F|_P)?[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+).*"
             "\\2.\\3" name "${line}")
      string(APPEND body "set(\"_brindlet_file_of_${name}\" ${stem})\n")
    endforeach()
  endforeach()
  string(APPEND body "include([==[${BRINDLET_CMAKE_DIR}/register_gtests.cmake]==])\n")
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}-tests.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# brindlet_component(<target> [LIBS <libs...>] [TEST_LIBS <libs...>] [SEPARATE_TESTS <stems...>]
#                    [UNITY_BATCH <n>])
#
# A component folder holds include/ (its whole public surface), src/*.cpp and
# tests/**/*_test.cpp. This builds the library <target> from src/ and, when tests
# are on, one test binary <target>-tests from all the test files, their tests
# registered with ctest under the label <target> (grouped by file, see
# _brindlet_register_tests). A test file named in
# SEPARATE_TESTS (by its stem, e.g. carrier_hostile_test) is built as a binary of
# its own, <target>-<stem>, for a test that another build must reach by itself.
#
# Per-test customisations (extra libraries, includes, definitions, dependencies)
# go on the binary that holds the file: brindlet_test_target() names it. Labels
# and properties for one file's tests are set from a file ctest reads after the
# registered tests, in which <target>-<stem>_TESTS lists that file's tests.
# UNITY_BATCH sets how many library files make one compile unit (default
# BRINDLET_UNITY_BATCH).
function(brindlet_component target)
  cmake_parse_arguments(ARG "" "UNITY_BATCH" "LIBS;TEST_LIBS;SEPARATE_TESTS" ${ARGN})
  if(NOT ARG_UNITY_BATCH)
    set(ARG_UNITY_BATCH ${BRINDLET_UNITY_BATCH})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    if(BRINDLET_SHARED)
      add_library(${target} SHARED ${srcs})
    else()
      add_library(${target} STATIC ${srcs})
    endif()
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${BRINDLET_WARNINGS})
    target_link_libraries(${target} PUBLIC fmt::fmt brindlet-asio brindlet-json ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${BRINDLET_UNITY}
                                               UNITY_BUILD_BATCH_SIZE ${ARG_UNITY_BATCH})
    if(BRINDLET_UNITY)
      # A batch includes its files, so g++ takes their file-local types for a
      # header's and warns of every coroutine frame that holds one.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE fmt::fmt brindlet-asio brindlet-json ${ARG_LIBS})
  endif()
  if(BRINDLET_TESTS)
    # The files whose tests run one to a process; filled in by
    # brindlet_file_test_properties() and brindlet_file_tests_apart().
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}-apart.cmake "set(_brindlet_apart)\n")
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB_RECURSE test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    set(test_defs BRINDLET_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
                  BRINDLET_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # The component's test support is compiled once, into <target>-test-support,
    # which the component's test binaries link (and tests of other components may
    # link too). A static archive: a binary takes only the support objects it uses.
    if(test_support)
      add_library(${target}-test-support STATIC ${test_support})
      target_include_directories(${target}-test-support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_compile_options(${target}-test-support PRIVATE ${BRINDLET_WARNINGS})
      target_compile_definitions(${target}-test-support PRIVATE ${test_defs})
      target_link_libraries(${target}-test-support PUBLIC ${target} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock)
    endif()
    # Files in a folder of their own under tests/ make a binary of their own,
    # <target>-<folder>-tests; the others make <target>-tests. A test process's
    # start grows with its binary (the sanitizer registers every global of it):
    # a component with many tests keeps its binaries to a folder's worth each.
    set(groups)
    foreach(test IN LISTS tests)
      get_filename_component(stem ${test} NAME_WE)
      if(stem IN_LIST ARG_SEPARATE_TESTS)
        set(exe ${target}-${stem})
        add_executable(${exe} ${test})
        _brindlet_test_binary(${exe} ${target} "${ARG_TEST_LIBS}" "${test_support}" "${test_defs}")
        _brindlet_register_tests(${exe} ${target} ${test})
      else()
        file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/tests ${test})
        string(FIND "${rel}" "/" slash)
        if(slash EQUAL -1)
          set(exe ${target}-tests)
        else()
          string(SUBSTRING "${rel}" 0 ${slash} folder)
          set(exe ${target}-${folder}-tests)
        endif()
        if(NOT exe IN_LIST groups)
          list(APPEND groups ${exe})
          set(group_files_${exe})
        endif()
        list(APPEND group_files_${exe} ${test})
      endif()
      set_property(GLOBAL PROPERTY BRINDLET_TEST_TARGET_${target}-${stem} ${exe})
    endforeach()
    if(groups)
      foreach(exe IN LISTS groups)
        add_executable(${exe} ${group_files_${exe}})
        _brindlet_test_binary(${exe} ${target} "${ARG_TEST_LIBS}" "${test_support}" "${test_defs}")
        set_target_properties(${exe} PROPERTIES UNITY_BUILD ${BRINDLET_TEST_UNITY}
                                                UNITY_BUILD_BATCH_SIZE ${BRINDLET_TEST_UNITY_BATCH})
        _brindlet_register_tests(${exe} ${target} ${group_files_${exe}})
      endforeach()
    endif()
  endif()
endfunction()

# brindlet_file_test_properties(<target> <stem> [LABELS <label>...] [TIMEOUT <s>]
#                               [PROCESSORS <n>] [RUN_SERIAL])
#
# Sets ctest properties on every test the test file <stem> of component <target>
# declares; each of them runs in a process of its own. Those tests are known only
# once their binary is built, so the properties go in a file ctest reads after
# the registered tests.
function(brindlet_file_test_properties target stem)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;PROCESSORS" "LABELS" ${ARGN})
  if(ARG_RUN_SERIAL)
    # Tests that run alone are labelled so too: scripts/test runs them in a
    # phase of their own, after the others.
    list(APPEND ARG_LABELS alone)
  endif()
  set(properties "")
  if(ARG_LABELS)
    string(APPEND properties " LABELS \"${ARG_LABELS}\"")
  endif()
  if(ARG_TIMEOUT)
    string(APPEND properties " TIMEOUT ${ARG_TIMEOUT}")
  endif()
  if(ARG_PROCESSORS)
    string(APPEND properties " PROCESSORS ${ARG_PROCESSORS}")
  endif()
  if(ARG_RUN_SERIAL)
    string(APPEND properties " RUN_SERIAL TRUE")
  endif()
  brindlet_file_tests_apart(${target} ${stem})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}-${stem}-properties.cmake)
  file(WRITE ${file}
    "if(DEFINED ${target}-${stem}_TESTS)\n"
    "  set_tests_properties(\${${target}-${stem}_TESTS} PROPERTIES${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# brindlet_file_tests_apart(<target> <stem>)
#
# Runs each test of the test file <stem> of component <target> in a process of
# its own, registered under its full name, as a file with properties of its own
# does: for a file whose tests get properties one by one, or that must not share
# a process.
function(brindlet_file_tests_apart target stem)
  file(APPEND ${CMAKE_CURRENT_BINARY_DIR}/${target}-apart.cmake "list(APPEND _brindlet_apart ${stem})\n")
endfunction()

# brindlet_test_target(<var> <target> <stem>)
#
# Sets <var> to the test binary that compiles the test file <stem> of component
# <target> (<target>-tests, or <target>-<stem> for a separate one), or to nothing
# when there is no such file, so that a customisation reads:
#   brindlet_test_target(t brindlet-msp fec_peer_test)
#   if(t)
#     target_link_libraries(${t} PRIVATE ...)
#   endif()
# Whatever one file needs, the other files of its binary get too.
function(brindlet_test_target var target stem)
  get_property(exe GLOBAL PROPERTY BRINDLET_TEST_TARGET_${target}-${stem})
  set(${var} ${exe} PARENT_SCOPE)
endfunction()

# brindlet_program(<target> SOURCES <files...> LIBS <libs...>)
function(brindlet_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${BRINDLET_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# A per-file customisation written for the old one-binary-per-file layout names a
# target that no longer exists (`if(TARGET <component>-<stem>)`), and would be
# skipped without a word. This finds such names in the components' CMakeLists and
# stops the configuration, pointing at brindlet_test_target().
function(brindlet_check_test_targets)
  foreach(dir IN LISTS ARGN)
    set(list_file ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    if(NOT EXISTS ${list_file})
      continue()
    endif()
    file(STRINGS ${list_file} lines REGEX "brindlet-[a-z0-9-]+-[a-z0-9_]+_test([^a-z0-9_]|$)")
    foreach(line IN LISTS lines)
      string(REGEX MATCHALL "brindlet-[a-z0-9-]+-[a-z0-9_]+_test" names "${line}")
      foreach(name IN LISTS names)
        # Names inside quoted ctest lists (<target>-<stem>_TESTS) are not targets.
        if(NOT TARGET ${name} AND NOT line MATCHES "${name}_TESTS")
          message(SEND_ERROR "${dir}/CMakeLists.txt names the test binary ${name}, which is now "
                             "part of its component's <component>-tests: reach it with "
                             "brindlet_test_target(<var> <component> <stem>)")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
