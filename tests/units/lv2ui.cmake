tonebench_test(NAME lv2_interface LABELS units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Lv2InterfaceTest.cpp
  LIBS tb_platform_units_lv2 tb_platform_units_builtin tb_test_allocations)
