# A controller stream from another JACK client moving built-in and LV2 parameters,
# in process and isolated, on the MIDI tests' private JACK server, one test at a time.
get_property(_midi_jack_server GLOBAL PROPERTY tonebench_midi_jack_server)
tonebench_test(NAME midi_learn_jack LABELS midi midilearn jack
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/JackLearnTest.cpp
               LIBS tb_rack tb_midi tb_devices tb_platform_audio_system tb_platform_midi_system
                    tb_platform_units_lv2 tb_platform_units_builtin PkgConfig::MIDI_TEST_JACK
               FIXTURES midi_jack_server
               ENVIRONMENT JACK_DEFAULT_SERVER=${_midi_jack_server} JACK_NO_AUDIO_RESERVATION=1)
set_tests_properties(midi_learn_jack PROPERTIES RESOURCE_LOCK midi_jack_server)
add_dependencies(test_midi_learn_jack tonebench-unit-host)
