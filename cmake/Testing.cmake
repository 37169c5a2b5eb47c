include(${CMAKE_CURRENT_LIST_DIR}/TestPlugins.cmake)

# Tests and benchmarks keep only line tables of their own debug information: enough
# for a failure's or a sanitizer's stack trace, and they compile in about a third
# less time. The program and its libraries keep their full debug information.
function(tonebench_line_tables target)
  if(CMAKE_BUILD_TYPE MATCHES "Debug|RelWithDebInfo")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# Every test source starts with GoogleTest and the standard library's heavier headers;
# parsed once here and shared by all tests, they no longer cost each source a second.
# A precompiled header serves only sources compiled with the same code model: all tests
# take Qt's -fPIC, whether they link Qt or not.
function(tonebench_test_code target)
  tonebench_line_tables(${target})
  target_compile_options(${target} PRIVATE -fPIC)
endfunction()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_headers.cpp CONTENT "")
add_library(tonebench_test_headers OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/test_headers.cpp)
target_link_libraries(tonebench_test_headers PRIVATE GTest::gtest)
target_precompile_headers(tonebench_test_headers PRIVATE
  <gtest/gtest.h> <filesystem> <fstream> <future> <thread> <atomic> <cmath> <vector>)
tonebench_test_code(tonebench_test_headers)

# tonebench_test(NAME <name> LABELS <layer>... SOURCES <files>... LIBS <targets>...
#                [FIXTURES <fixture>...] [ENVIRONMENT <VAR=value>...] [LAUNCHER <program>])
# One GoogleTest executable, registered as one ctest test carrying its layer labels.
# With TONEBENCH_TEST_LABELS set, only tests carrying one of its labels are built by
# default: the test preset's label filter, the same list, leaves the others out.
# A LAUNCHER runs it, given the executable and its arguments. Every test sees only the
# test plug-ins and a cache folder of its own, whatever the machine has installed.
function(tonebench_test)
  cmake_parse_arguments(T "" "NAME;LAUNCHER" "LABELS;SOURCES;LIBS;FIXTURES;ENVIRONMENT" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  if(TONEBENCH_TEST_LABELS)
    set(_wanted FALSE)
    foreach(_label IN LISTS T_LABELS)
      if(_label MATCHES "${TONEBENCH_TEST_LABELS}")
        set(_wanted TRUE)
      endif()
    endforeach()
    if(NOT _wanted)
      set_target_properties(test_${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endif()
  target_link_libraries(test_${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(test_${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  tonebench_test_code(test_${T_NAME})
  target_precompile_headers(test_${T_NAME} REUSE_FROM tonebench_test_headers)
  add_test(NAME ${T_NAME} COMMAND ${T_LAUNCHER} $<TARGET_FILE:test_${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  set(_environment LV2_PATH=${TONEBENCH_TEST_LV2_PATH} LADSPA_PATH=${TONEBENCH_TEST_LADSPA_PATH}
    DSSI_PATH=${TONEBENCH_TEST_DSSI_PATH} VST3_PATH=${TONEBENCH_TEST_DPF_VST3_PATH}
    CLAP_PATH=${TONEBENCH_TEST_CLAP_PATH} TONEBENCH_CLAP_PATH_ONLY=1
    XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache/${T_NAME}
    XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state/${T_NAME} ${T_ENVIRONMENT})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${_environment}")
endfunction()

# tonebench_bench(NAME <name> SOURCES <files>... LIBS <targets>...)
# A Google Benchmark executable built as bin/bench_<name>; it prints its own figures.
function(tonebench_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(bench_${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  tonebench_line_tables(bench_${B_NAME})
endfunction()

# Includes every <folder>/*.cmake, so that several pieces can add targets to one
# folder without editing a shared list.
macro(tonebench_include_parts)
  file(GLOB _parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_part IN LISTS _parts)
    include(${_part})
  endforeach()
endmacro()
