# One static library per folder under src/, one test executable per folder under tests/.
# Sources are globbed so that adding a file never means editing a list.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC 12 reports Asio's coroutine frame allocator (its own operator new/delete pair) as mismatched
# wherever a coroutine is inlined, and a string literal appended to a short std::string as out of
# bounds or as overflowing or overreading it (where inlining puts the copy next to the
# small-string buffer): known false positives that would bury real warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CORVANE_WARNINGS -Wno-mismatched-new-delete -Wno-array-bounds -Wno-stringop-overflow
       -Wno-stringop-overread)
endif()

# A build for bench/request_costs alone, never shipped: every atomic reference-count operation of
# the standard library (shared_ptr copies and releases above all) is also counted, through the
# wrapper of <ext/atomicity.h> in bench/shared_counts that this puts before the library's own.
option(CORVANE_COUNT_SHARED "Count atomic reference-count operations (bench/request_costs)" OFF)
if(CORVANE_COUNT_SHARED)
  include_directories(BEFORE SYSTEM "${CMAKE_SOURCE_DIR}/bench/shared_counts")
  add_compile_definitions(CORVANE_COUNT_SHARED=1)
endif()

# The libraries are archives of this tree only: thin ones name their objects instead of holding
# copies of them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The vtable check reads memory through a pipe of its own: in a process out of descriptors it
  # cannot, and reports a sound object as one with an invalid vptr. Such reports may go on, so a
  # test that uses up a server's descriptors on purpose can tell them apart; UBSAN_OPTIONS'
  # halt_on_error=1 still stops at every other process's first report.
  add_compile_options(-fsanitize-recover=vptr)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation's data points at its source locations: as position-independent
  # executables every test program would carry (and resolve at each start) millions of dynamic
  # relocations, a quarter of its size. Debug sections are compressed (the symbolizer reads
  # them as they are). Half the tree's size, and each test process starts in half the time.
  add_compile_options(-gz)
  add_link_options(-no-pie -gz)
  # -O1, as the sanitizers advise: about a third less compile time than -O2, reports as exact.
  # At -O1 under instrumentation GCC 12 takes moved std::optional members for uninitialized.
  add_compile_options(-Wno-maybe-uninitialized)
  foreach(lang C CXX)
    foreach(config RELEASE RELWITHDEBINFO)
      string(REPLACE "-O2" "-O1" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# Precompiled headers: the standard, Boost.JSON, Asio and fmt headers most translation units
# parse, compiled once for the libraries (in corvane_core) and once for the tests (in
# core_tests, with GoogleTest). ccache keeps using them when its sloppiness allows
# (scripts/build.sh sets it). The fuzz build compiles without them.
if(CORVANE_FUZZ)
  set(CORVANE_PCH_DEFAULT OFF)
else()
  set(CORVANE_PCH_DEFAULT ON)
endif()
option(CORVANE_PCH "Compile with precompiled headers" ${CORVANE_PCH_DEFAULT})
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <boost/json/value.hpp> <boost/asio/awaitable.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <fmt/format.h>)

# Some packages' flags bring -pthread (which defines _REENTRANT): every library and test takes it,
# so that all of them can share one precompiled header.
set(CORVANE_THREAD_OPTION -pthread)

# Test code is compiled with -Og: the tests link the libraries as optimised as shipped, and their
# own code needs no more than a readable stack trace; it halves the optimiser's time on them.
set(CORVANE_TEST_OPTIMIZE -Og)

# corvane_library(<folder> DEPS <targets...>): builds src/<folder>/ into corvane_<folder>.
function(corvane_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(corvane_${folder} STATIC ${sources})
  target_include_directories(corvane_${folder} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(corvane_${folder} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_THREAD_OPTION})
  target_link_libraries(corvane_${folder} PUBLIC ${ARG_DEPS})
  if(CORVANE_PCH)
    if(folder STREQUAL "core")
      target_precompile_headers(corvane_core PRIVATE ${CORVANE_PCH_HEADERS})
    else()
      target_precompile_headers(corvane_${folder} REUSE_FROM corvane_core)
    endif()
  endif()
endfunction()

# Sources generated into the build tree (embedded files) are byte arrays that need no headers.
function(corvane_generated_sources target)
  target_sources(${target} PRIVATE ${ARGN})
  set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# corvane_tests(<folder> [TIMEOUT <seconds>] [RESOURCE_LOCK <name>] [DEPS <targets...>]): builds
# tests/<folder>/ into <folder>_tests against corvane_<folder> and registers every test case with
# ctest (with its own time-out, and a lock no other test holding it runs beside, when given).
function(corvane_tests folder)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "DEPS" ${ARGN})
  set(timeout_property)
  if(ARG_TIMEOUT)
    set(timeout_property TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND timeout_property RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "${folder}")
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(${name}_tests PRIVATE ${CORVANE_WARNINGS} ${CORVANE_THREAD_OPTION}
    ${CORVANE_TEST_OPTIMIZE})
  target_link_libraries(${name}_tests PRIVATE corvane_${folder} ${ARG_DEPS} corvane_test_main)
  if(CORVANE_PCH)
    # The first test target holds the tests' precompiled headers; the others reuse them.
    get_property(owner GLOBAL PROPERTY CORVANE_TESTS_PCH_OWNER)
    if(NOT owner)
      set_property(GLOBAL PROPERTY CORVANE_TESTS_PCH_OWNER ${name}_tests)
      target_precompile_headers(${name}_tests PRIVATE ${CORVANE_PCH_HEADERS} <gtest/gtest.h>)
    else()
      target_precompile_headers(${name}_tests REUSE_FROM ${owner})
    endif()
  endif()
  # Each case is labelled with its folder, so that one folder's cases can be run alone
  # (ctest -L '^realtime$').
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    PROPERTIES ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS ${name}
      ${timeout_property}
    DISCOVERY_TIMEOUT 60)
endfunction()
