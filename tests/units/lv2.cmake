tonebench_test(NAME lv2_codes LABELS units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Lv2CodesTest.cpp
  LIBS tb_platform_units_lv2)
# The backend itself, in process: isolation has tests of its own, and exact output
# from isolated units on a busy machine would depend on the render deadline.
tonebench_test(NAME lv2_plugins LABELS units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Lv2PluginsTest.cpp
  LIBS tb_platform_units_lv2 tb_catalog tb_test_allocations)
# A bundle of our own, installed by a test while units run.
add_dependencies(test_lv2_plugins misbehaving_lv2)
target_compile_definitions(test_lv2_plugins PRIVATE
  TONEBENCH_MISBEHAVING_BUNDLE="${CMAKE_BINARY_DIR}/tests/lv2/misbehaving.lv2")
tonebench_test(NAME lv2_bad_bundles LABELS units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Lv2BadBundlesTest.cpp
  LIBS tb_platform_units_lv2)
tonebench_test(NAME lv2_catalog LABELS units lv2 catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Lv2CatalogTest.cpp
  LIBS tb_platform_units_lv2)
