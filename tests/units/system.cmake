tonebench_test(NAME system_registry LABELS units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemRegistryTest.cpp
  LIBS tb_platform_units_system tb_platform_units_builtin tb_platform_units_lv2)

tonebench_test(NAME units_registry LABELS units
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RegistryTest.cpp
  LIBS tb_platform_units)
