# LADSPA through the shared file-format pieces: Debian's collection (LADSPA_PATH is
# pinned to it), and fixtures of our own for the failures.
set(_fixtures ${CMAKE_BINARY_DIR}/tests/ladspa-fixtures)
foreach(_kind refusing no-entry crashing hanging)
  add_library(ladspa_${_kind} MODULE ${CMAKE_CURRENT_LIST_DIR}/ladspa/Refusing.c)
  set_target_properties(ladspa_${_kind} PROPERTIES PREFIX "" OUTPUT_NAME ${_kind}
    LIBRARY_OUTPUT_DIRECTORY ${_fixtures})
endforeach()
target_compile_definitions(ladspa_no-entry PRIVATE WITHOUT_ENTRY)
target_compile_definitions(ladspa_crashing PRIVATE CRASHES)
target_compile_definitions(ladspa_hanging PRIVATE HANGS)

tonebench_test(NAME formats LABELS units ladspa catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormatsTest.cpp
  LIBS tb_platform_units_ladspa tb_platform_units_clap tb_platform_units_vst3)
tonebench_test(NAME ladspa LABELS units ladspa isolation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LadspaTest.cpp
  LIBS tb_platform_units_ladspa tb_catalog tb_test_allocations)
add_dependencies(test_ladspa ladspa_refusing ladspa_no-entry ladspa_crashing ladspa_hanging tonebench-unit-host)
target_compile_definitions(test_ladspa PRIVATE TONEBENCH_LADSPA_FIXTURES="${_fixtures}")
tonebench_test(NAME dssi LABELS units ladspa isolation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DssiTest.cpp
  LIBS tb_platform_units_ladspa tb_catalog tb_test_allocations)
add_dependencies(test_dssi tonebench-unit-host)
