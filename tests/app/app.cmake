find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME app LABELS app
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/MixerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LaunchTest.cpp ${CMAKE_CURRENT_LIST_DIR}/DeviceWatchingTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app)
target_compile_definitions(test_app PRIVATE TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")
