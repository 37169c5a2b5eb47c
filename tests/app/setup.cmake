find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME app_setup LABELS app setup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/AudioSetupTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/setup)
tonebench_test(NAME app_inputs LABELS app inputs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/InputsTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/inputs)
