find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME app_sessions LABELS app session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/SessionTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SaveTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RecoveryTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp ${PROJECT_SOURCE_DIR}/tests/support/Syncs.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin tb_platform_units_lv2 Qt6::Test ${CMAKE_DL_LIBS}
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/sessions
              XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data/sessions)
# A bundle of our own, installed by a test while the program runs.
add_dependencies(test_app_sessions misbehaving_lv2)
target_compile_definitions(test_app_sessions PRIVATE
  TONEBENCH_MISBEHAVING_BUNDLE="${CMAKE_BINARY_DIR}/tests/lv2/misbehaving.lv2")

# A program that keeps its recovery copy on a private JACK server, killed by a test.
add_executable(recovery-child ${CMAKE_CURRENT_LIST_DIR}/RecoveryChild.cpp)
target_link_libraries(recovery-child PRIVATE tb_app tb_platform_audio_system tb_platform_units_builtin)
target_include_directories(recovery-child PRIVATE ${PROJECT_SOURCE_DIR})
tonebench_test(NAME app_recovery LABELS app session jack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryProcessTest.cpp
  LIBS tb_test_qt tb_session
  FIXTURES app_jack_server
  ENVIRONMENT TB_RECOVERY_CHILD=$<TARGET_FILE:recovery-child> JACK_DEFAULT_SERVER=${_app_jack_server}
              JACK_NO_AUDIO_RESERVATION=1 XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_recovery)
set_tests_properties(app_recovery PROPERTIES RESOURCE_LOCK app_jack_server)
add_dependencies(test_app_recovery recovery-child)
