# Helpers shared by every folder's CMakeLists.

# Test and benchmark binaries find programs and fixtures at run time (tests/support/build_paths.hpp),
# so no compiled source carries the clone's path; this file is read only at run time.
if(CORVANE_BUILD_TESTS OR CORVANE_BUILD_BENCHMARKS)
  file(WRITE ${CMAKE_BINARY_DIR}/tests/source-dir.txt "${PROJECT_SOURCE_DIR}\n")
endif()

# The heavy third-party headers of test code, compiled once and shared by every test binary.
# Test code is built at -O1: it is compiled far more often than it runs, and the product code it
# links keeps the configuration's optimisation.
set(CORVANE_TEST_COMPILE_OPTIONS -O1)
if(CORVANE_BUILD_TESTS)
  add_library(corvane_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
  target_compile_options(corvane_test_pch PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
  target_link_libraries(corvane_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(corvane_test_pch PRIVATE
    <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>
    <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>)
endif()

# corvane_add_test(NAME <name> LABEL <unit|e2e|validate> SOURCES ... LIBS ...)
# Each test case becomes a ctest test with the label. gtest_discover_tests itself marks tests that
# call GTEST_SKIP as skipped (SKIP_REGULAR_EXPRESSION on "[  SKIPPED ]").
function(corvane_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${T_NAME} PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${T_NAME} REUSE_FROM corvane_test_pch)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} corvane_test_support GTest::gtest_main GTest::gmock)
  # Parameterised cases are named by their generators; NO_PRETTY_VALUES keeps the printed value out
  # of the ctest name.
  gtest_discover_tests(${T_NAME} NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60
    EXTRA_ARGS --gtest_color=no)
endfunction()

# corvane_add_benchmark(NAME <name> SOURCES ... LIBS ...)
# Benchmarks are optimised like the product and carry no debug information: they are built to
# keep them compiling and to be run by hand, never stepped through.
function(corvane_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_compile_options(${B_NAME} PRIVATE -g0)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} corvane_build_paths benchmark::benchmark)
endfunction()
