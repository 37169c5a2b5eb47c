pkg_check_modules(APP_TEST_JACK REQUIRED IMPORTED_TARGET jack)
tonebench_jack_fixture(app_midi_jack_server _app_midi_jack_server LABELS app midi jack)
tonebench_test(NAME app_midi LABELS app midi jack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/MidiMenuTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin tb_platform_midi_system
       PkgConfig::APP_TEST_JACK Qt6::Test
  FIXTURES app_midi_jack_server
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_midi
              JACK_DEFAULT_SERVER=${_app_midi_jack_server} JACK_NO_AUDIO_RESERVATION=1)
