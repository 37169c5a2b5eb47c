add_executable(bench_idle ${CMAKE_CURRENT_LIST_DIR}/IdleBench.cpp)
add_dependencies(bench_idle tonebench)
target_link_libraries(bench_idle PRIVATE PkgConfig::BENCH_JACK)
target_compile_definitions(bench_idle PRIVATE TONEBENCH_PROGRAM="$<TARGET_FILE:tonebench>"
  TONEBENCH_BENCH_CONFIG="${CMAKE_BINARY_DIR}/bench-config"
  TONEBENCH_JACKD_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/jackd-server.sh")
