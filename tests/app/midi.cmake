pkg_check_modules(APP_TEST_JACK REQUIRED IMPORTED_TARGET jack)
get_property(_midi_jack_server GLOBAL PROPERTY tonebench_midi_jack_server)
tonebench_test(NAME app_midi LABELS app midi jack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/MidiMenuTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin tb_platform_midi_system
       PkgConfig::APP_TEST_JACK Qt6::Test
  FIXTURES midi_jack_server
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_midi
              JACK_DEFAULT_SERVER=${_midi_jack_server} JACK_NO_AUDIO_RESERVATION=1)
set_tests_properties(app_midi PROPERTIES RESOURCE_LOCK midi_jack_server)
