add_executable(bench_play ${CMAKE_CURRENT_LIST_DIR}/PlayBench.cpp)
add_dependencies(bench_play tonebench)
target_link_libraries(bench_play PRIVATE tb_catalog tb_session tb_platform_units_system PkgConfig::BENCH_JACK)
target_compile_definitions(bench_play PRIVATE TONEBENCH_PROGRAM="$<TARGET_FILE:tonebench>"
  TONEBENCH_BENCH_CONFIG="${CMAKE_BINARY_DIR}/bench-config"
  TONEBENCH_TEST_LV2_PATH="${TONEBENCH_TEST_LV2_PATH}"
  TONEBENCH_JACKD_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/jackd-server.sh")
