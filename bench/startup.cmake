tonebench_bench(NAME startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupBench.cpp LIBS)
add_dependencies(bench_startup tonebench)
target_compile_definitions(bench_startup PRIVATE TONEBENCH_PROGRAM="$<TARGET_FILE:tonebench>"
  TONEBENCH_BENCH_CONFIG="${CMAKE_BINARY_DIR}/bench-config")
target_compile_definitions(bench_startup PRIVATE TONEBENCH_BENCH_CACHE="${CMAKE_BINARY_DIR}/bench-cache")
