# One static library per folder under src/, one test executable per folder under tests/.
# Sources are globbed so that adding a file never means editing a list.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC 12 reports Asio's coroutine frame allocator (its own operator new/delete pair) as mismatched
# wherever a coroutine is inlined: a known false positive that would bury real warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CORVANE_WARNINGS -Wno-mismatched-new-delete)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# corvane_library(<folder> DEPS <targets...>): builds src/<folder>/ into corvane_<folder>.
function(corvane_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(corvane_${folder} STATIC ${sources})
  target_include_directories(corvane_${folder} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(corvane_${folder} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_${folder} PUBLIC ${ARG_DEPS})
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
  target_compile_options(${name}_tests PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE corvane_${folder} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    PROPERTIES ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${timeout_property}
    DISCOVERY_TIMEOUT 60)
endfunction()
