tonebench_test(NAME app_termination LABELS app termination
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/TerminationTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_termination)

# A recording program on a private JACK server, killed or signalled by the tests.
add_executable(take-child ${CMAKE_CURRENT_LIST_DIR}/TakeChild.cpp)
target_link_libraries(take-child PRIVATE tb_app tb_platform_audio_system tb_platform_units_builtin)
target_include_directories(take-child PRIVATE ${PROJECT_SOURCE_DIR})
pkg_check_modules(TAKES_TEST_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
tonebench_test(NAME app_takes LABELS app termination recorder jack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TakeProcessTest.cpp
  LIBS tb_test_qt PkgConfig::TAKES_TEST_SNDFILE
  FIXTURES app_jack_server
  ENVIRONMENT TB_TAKE_CHILD=$<TARGET_FILE:take-child> JACK_DEFAULT_SERVER=${_app_jack_server}
              JACK_NO_AUDIO_RESERVATION=1 XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_takes)
set_tests_properties(app_takes PROPERTIES RESOURCE_LOCK app_jack_server)
