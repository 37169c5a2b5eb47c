tonebench_test(NAME rack LABELS rack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScriptedUnits.cpp ${CMAKE_CURRENT_LIST_DIR}/LoadingTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EngineConfigurationTest.cpp
  LIBS tb_rack tb_platform_audio_scripted tb_test_qt)
target_compile_options(test_rack PRIVATE -Wno-missing-field-initializers)
tonebench_test(NAME rack_real_units LABELS rack lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RealUnitsTest.cpp
  LIBS tb_rack tb_devices tb_platform_audio_system tb_platform_units_lv2 tb_test_qt)
tonebench_test(NAME rack_recording LABELS rack recorder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScriptedUnits.cpp ${CMAKE_CURRENT_LIST_DIR}/RecordingTest.cpp
  LIBS tb_rack tb_platform_audio_scripted tb_test_qt)
target_compile_options(test_rack_recording PRIVATE -Wno-missing-field-initializers)
tonebench_test(NAME rack_presets LABELS rack presets lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PresetsTest.cpp
  LIBS tb_rack tb_session tb_devices tb_platform_audio_system tb_platform_units_lv2 tb_platform_units_ladspa
       tb_platform_units_vst3 tb_test_allocations tb_test_qt
  ENVIRONMENT HOME=${CMAKE_BINARY_DIR}/test-home/rack_presets
              XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/rack_presets/data
              VST3_PATH=${CMAKE_BINARY_DIR}/tests/vst3-fixtures)
target_compile_options(test_rack_presets PRIVATE -Wno-missing-field-initializers)
# The VST3 module with program lists.
add_dependencies(test_rack_presets vst3_misbehaving)
