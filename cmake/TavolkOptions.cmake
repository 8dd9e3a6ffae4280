# Compiler settings shared by every target of ours. Third-party headers come in as
# SYSTEM includes, so warnings-as-errors only ever judges our own code.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
# Assertions stay on in the optimised build we test with; only Release drops them.
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
# Line tables and function names are what a backtrace or a sanitizer report needs; full
# debug information would make every compile about a third slower for variables no one
# reads in this build.
string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO
       "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_C_FLAGS_RELWITHDEBINFO
       "${CMAKE_C_FLAGS_RELWITHDEBINFO}")

set(TAVOLK_WARNINGS -Wall -Wextra -Werror -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports moves of std::variant members as maybe-uninitialized (a known false
  # positive); the sanitizer build under clang still catches real uses of uninitialized data.
  list(APPEND TAVOLK_WARNINGS -Wno-maybe-uninitialized)
endif()

if(TAVOLK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TAVOLK_FUZZ)
  add_custom_target(tavolk_fuzz)
endif()

# tavolk_fuzz_target(<name> <source> LIBS libs...) builds one libFuzzer harness over the
# libraries it drives, with its module's private headers in reach, as part of `tavolk_fuzz`.
# The harness adds -fsanitize=fuzzer, which links libFuzzer's main; each fuzz folder compiles
# the libraries its harnesses drive with -fsanitize=fuzzer-no-link, since libFuzzer steers by
# the edges it sees and a parser inside a library it cannot see is fuzzed blind
# (scripts/lib/fuzz-instrumented checks that every object of the fuzz build has counters).
function(tavolk_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(tavolk_fuzz ${name})
endfunction()

# tavolk_module(NAME <target> LABEL <ctest label>) sets our warnings and layout on a library.
function(tavolk_warnings target)
  target_compile_options(${target} PRIVATE ${TAVOLK_WARNINGS})
endfunction()

# tavolk_add_tests(<label> <target> sources... LIBS libs... PROPERTIES props...) builds one
# GoogleTest executable and registers its tests under the module's label, so
# `ctest -L <label>` runs one module. PROPERTIES are further CTest properties of every test
# (ENVIRONMENT, ...).
function(tavolk_add_tests label target)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  tavolk_warnings(${target})
  # Test code is mostly assertions and fixtures, and its compiles are half the build: -Og
  # makes them about a third cheaper, while the libraries under test keep the build's own
  # optimisation (the benchmarks and the end-to-end suites run those same libraries).
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # Value-parameterized tests keep their index in the name: a printed value may hold bytes
  # that change from run to run. A GTEST_SKIP is reported by CTest as skipped, not passed:
  # GoogleTest prints "[  SKIPPED ]" for it (and exits 0), which the expression catches.
  gtest_discover_tests(${target} NO_PRETTY_VALUES
    PROPERTIES LABELS ${label} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
