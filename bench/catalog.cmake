tonebench_bench(NAME catalog SOURCES ${CMAKE_CURRENT_LIST_DIR}/CatalogBench.cpp
  LIBS tb_catalog tb_platform_units_builtin tb_platform_units_lv2 tb_platform_units_ladspa)
