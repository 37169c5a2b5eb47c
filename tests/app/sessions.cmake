find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME app_sessions LABELS app session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/SessionTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SaveTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp ${PROJECT_SOURCE_DIR}/tests/support/Syncs.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin tb_platform_units_lv2 Qt6::Test ${CMAKE_DL_LIBS}
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/sessions)
# A bundle of our own, installed by a test while the program runs.
add_dependencies(test_app_sessions misbehaving_lv2)
target_compile_definitions(test_app_sessions PRIVATE
  TONEBENCH_MISBEHAVING_BUNDLE="${CMAKE_BINARY_DIR}/tests/lv2/misbehaving.lv2")
