if(TARGET tb_platform_units_lv2)
  tonebench_bench(NAME isolation SOURCES ${CMAKE_CURRENT_LIST_DIR}/IsolationBench.cpp
    LIBS tb_engine tb_platform_units_lv2 GTest::gtest)
  add_dependencies(bench_isolation tonebench-unit-host)
endif()
