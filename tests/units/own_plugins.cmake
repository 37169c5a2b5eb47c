# Our own test instrument and effect (tests/plugins) in their LV2 form, which the
# other formats' forms are compared with.
tonebench_test(NAME own_plugins LABELS units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OwnPluginsTest.cpp
  LIBS tb_platform_units_lv2 tb_test_allocations
  ENVIRONMENT LV2_PATH=${TONEBENCH_TEST_DPF_LV2_PATH})
add_dependencies(test_own_plugins tonebench_test_plugins)
