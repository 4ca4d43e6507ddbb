# Build rules shared by every component.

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

set(BRINDLET_WARNINGS -Wall -Wextra)
set(BRINDLET_SANITIZER_FLAGS)
if(BRINDLET_SANITIZE)
  set(BRINDLET_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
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

# brindlet_component(<target> [LIBS <libs...>] [TEST_LIBS <libs...>])
#
# A component folder holds include/ (its whole public surface), src/*.cpp and
# tests/*.cpp. This builds the library <target> from src/ and, when tests are on,
# one test binary per test file (<target>-<file>), each registered with ctest under
# the label <target>. One binary per file keeps a half-written test of one module
# from stopping the others' builds.
function(brindlet_component target)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS" ${ARGN})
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
    target_link_libraries(${target} PUBLIC fmt::fmt brindlet-asio ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE fmt::fmt brindlet-asio ${ARG_LIBS})
  endif()
  if(BRINDLET_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB_RECURSE test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    set(test_defs BRINDLET_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
                  BRINDLET_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # The component's test support is compiled once, into <target>-test-support,
    # which every test binary of the component links (and tests of other
    # components may link too). A static archive: a binary takes only the support
    # objects it uses.
    if(test_support)
      add_library(${target}-test-support STATIC ${test_support})
      target_include_directories(${target}-test-support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_compile_options(${target}-test-support PRIVATE ${BRINDLET_WARNINGS})
      target_compile_definitions(${target}-test-support PRIVATE ${test_defs})
      target_link_libraries(${target}-test-support PUBLIC ${target} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock)
    endif()
    foreach(test IN LISTS tests)
      get_filename_component(stem ${test} NAME_WE)
      set(exe ${target}-${stem})
      add_executable(${exe} ${test})
      target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_compile_options(${exe} PRIVATE ${BRINDLET_WARNINGS})
      target_link_libraries(${exe} PRIVATE ${target} ${ARG_TEST_LIBS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      if(test_support)
        target_link_libraries(${exe} PRIVATE ${target}-test-support)
      endif()
      target_compile_definitions(${exe} PRIVATE ${test_defs})
      if(BRINDLET_SANITIZE)
        # Sanitized test binaries of the larger components reach hundreds of MB each:
        # without position independence they carry no relocation table, and their
        # debug sections are kept compressed (stack traces still name lines).
        target_link_options(${exe} PRIVATE -no-pie -Wl,--compress-debug-sections=zlib)
      endif()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${target})
    endforeach()
  endif()
endfunction()

# brindlet_program(<target> SOURCES <files...> LIBS <libs...>)
function(brindlet_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${BRINDLET_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()
