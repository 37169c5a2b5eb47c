add_executable(bench_rack ${CMAKE_CURRENT_LIST_DIR}/RackBench.cpp)
add_dependencies(bench_rack tonebench tonebench-unit-host)
target_link_libraries(bench_rack PRIVATE tb_catalog tb_session tb_platform_units_system PkgConfig::BENCH_JACK)
target_compile_definitions(bench_rack PRIVATE TONEBENCH_PROGRAM="$<TARGET_FILE:tonebench>"
  TONEBENCH_TEST_LV2_PATH="${TONEBENCH_TEST_LV2_PATH}"
  TONEBENCH_JACKD_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/jackd-server.sh")
