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
  # Harnesses and parts name their libraries before every part exists (the test support
  # library comes after the modules): they are linked once the whole tree is read.
  cmake_language(DEFER CALL tavolk_fuzz_link_all)
endif()

# tavolk_fuzz_target(<name> <source> LIBS libs...) builds one libFuzzer harness over the
# libraries it drives, with its module's private headers in reach, as part of `tavolk_fuzz`.
# The harness adds -fsanitize=fuzzer, which links libFuzzer's main. A library with a fuzz
# part (below) is linked as that part.
function(tavolk_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
  set_property(TARGET ${name} PROPERTY TAVOLK_FUZZ_LIBS ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY TAVOLK_FUZZ_LINKED ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(tavolk_fuzz ${name})
endfunction()

# tavolk_fuzz_part(<library> [ONLY sources... | EXCEPT sources...]) compiles, for the fuzz
# build, the sources of <library> that its harnesses reach (paths relative to the library's
# folder; all of them when neither list is given) into <library>_fuzz, with the library's
# include directories, definitions, options and libraries, and with
# -fsanitize=fuzzer-no-link: libFuzzer steers by the edges it sees, and a parser inside a
# library it cannot see is fuzzed blind (scripts/lib/fuzz-instrumented checks every object
# of the fuzz build for counters). Harnesses and other parts link the part instead of the
# library, so `tavolk_fuzz` compiles neither the library itself nor the sources no harness
# reaches. A harness that comes to need a source left out fails to link with an undefined
# symbol from it: add the source to ONLY, or take it off EXCEPT.
function(tavolk_fuzz_part library)
  cmake_parse_arguments(ARG "" "" "ONLY;EXCEPT" ${ARGN})
  get_target_property(dir ${library} SOURCE_DIR)
  get_target_property(all ${library} SOURCES)
  list(TRANSFORM all PREPEND ${dir}/ REGEX "^[^/]")
  set(sources ${all})
  if(ARG_ONLY)
    set(sources)
    foreach(source IN LISTS ARG_ONLY)
      if(NOT ${dir}/${source} IN_LIST all)
        message(FATAL_ERROR "tavolk_fuzz_part: ${library} has no source ${source}")
      endif()
      list(APPEND sources ${dir}/${source})
    endforeach()
  endif()
  foreach(source IN LISTS ARG_EXCEPT)
    if(NOT ${dir}/${source} IN_LIST all)
      message(WARNING "tavolk_fuzz_part: ${library} has no source ${source} to leave out")
    endif()
    list(REMOVE_ITEM sources ${dir}/${source})
  endforeach()
  set(part ${library}_fuzz)
  add_library(${part} STATIC ${sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
      INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    get_target_property(value ${library} ${property})
    if(value)
      set_property(TARGET ${part} PROPERTY ${property} ${value})
    endif()
  endforeach()
  target_compile_options(${part} PRIVATE -fsanitize=fuzzer-no-link)
  # Linked as the library is: what it passes on (its interface, less the $<LINK_ONLY:...>
  # items a static library adds for what it links privately) publicly, the rest privately.
  get_target_property(libs ${library} LINK_LIBRARIES)
  get_target_property(public ${library} INTERFACE_LINK_LIBRARIES)
  if(NOT libs)
    set(libs)
  endif()
  if(NOT public)
    set(public)
  endif()
  list(FILTER public EXCLUDE REGEX "^\\$<LINK_ONLY:")
  if(public)
    list(REMOVE_ITEM libs ${public})
  endif()
  set_property(TARGET ${part} PROPERTY TAVOLK_FUZZ_LIBS ${libs})
  set_property(TARGET ${part} PROPERTY TAVOLK_FUZZ_PUBLIC ${public})
  set_property(GLOBAL APPEND PROPERTY TAVOLK_FUZZ_LINKED ${part})
  set_property(TARGET ${library} PROPERTY TAVOLK_FUZZ_PART ${part})
endfunction()

# A library with a fuzz part stands for that part.
function(tavolk_fuzz_parts_of out)
  set(mapped)
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      get_target_property(real ${lib} ALIASED_TARGET)
      if(NOT real)
        set(real ${lib})
      endif()
      get_target_property(part ${real} TAVOLK_FUZZ_PART)
      if(part)
        set(lib ${part})
      endif()
    endif()
    list(APPEND mapped ${lib})
  endforeach()
  set(${out} ${mapped} PARENT_SCOPE)
endfunction()

function(tavolk_fuzz_link_all)
  get_property(linked GLOBAL PROPERTY TAVOLK_FUZZ_LINKED)
  foreach(target IN LISTS linked)
    get_property(libs TARGET ${target} PROPERTY TAVOLK_FUZZ_LIBS)
    get_property(public TARGET ${target} PROPERTY TAVOLK_FUZZ_PUBLIC)
    tavolk_fuzz_parts_of(libs ${libs})
    tavolk_fuzz_parts_of(public ${public})
    target_link_libraries(${target} PRIVATE ${libs} PUBLIC ${public})
  endforeach()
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
