tonebench_test(NAME app_presets LABELS app presets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/PresetMenuTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_presets
              XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data/app_presets HOME=${CMAKE_BINARY_DIR}/test-home/app_presets)
