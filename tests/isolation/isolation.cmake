tonebench_test(NAME isolation LABELS isolation units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IsolationTest.cpp
  LIBS tb_platform_units_lv2 tb_platform_units_isolated tb_test_allocations)
add_dependencies(test_isolation tonebench-unit-host)
