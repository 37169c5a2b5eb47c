# VST3: our own test instrument and effect on the pinned VST3_PATH, held to their LV2
# form; and modules of our own for the failures and program lists, as bundles in a folder of their own.
set(_fixtures ${CMAKE_BINARY_DIR}/tests/vst3-fixtures)
foreach(_kind misbehaving failing-entry no-factory)
  add_library(vst3_${_kind} MODULE ${CMAKE_CURRENT_LIST_DIR}/vst3/Misbehaving.cpp)
  target_include_directories(vst3_${_kind} SYSTEM PRIVATE ${TONEBENCH_TRAVESTY_DIR})
  set_target_properties(vst3_${_kind} PROPERTIES PREFIX "" OUTPUT_NAME ${_kind}
    LIBRARY_OUTPUT_DIRECTORY ${_fixtures}/${_kind}.vst3/Contents/x86_64-linux)
endforeach()
target_compile_definitions(vst3_failing-entry PRIVATE FAILING_ENTRY)
target_compile_definitions(vst3_no-factory PRIVATE WITHOUT_FACTORY)
# A bundle without its binary.
file(MAKE_DIRECTORY ${_fixtures}/empty.vst3/Contents/x86_64-linux)

tonebench_test(NAME vst3 LABELS units vst3 isolation presets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Vst3Test.cpp
  LIBS tb_platform_units_vst3 tb_platform_units_lv2 tb_catalog tb_test_allocations
  ENVIRONMENT LV2_PATH=${TONEBENCH_TEST_DPF_LV2_PATH})
add_dependencies(test_vst3 vst3_misbehaving vst3_failing-entry vst3_no-factory tonebench-unit-host
  tonebench_test_plugins)
target_compile_definitions(test_vst3 PRIVATE TONEBENCH_VST3_FIXTURES="${_fixtures}")
