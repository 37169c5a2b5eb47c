# A controller stream from another JACK client moving built-in and LV2 parameters,
# in process and isolated, against a private JACK server of its own.
tonebench_jack_fixture(midi_learn_jack_server _midi_learn_jack_server LABELS midi midilearn jack)
tonebench_test(NAME midi_learn_jack LABELS midi midilearn jack
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/JackLearnTest.cpp
               LIBS tb_rack tb_midi tb_devices tb_platform_audio_system tb_platform_midi_system
                    tb_platform_units_lv2 tb_platform_units_builtin PkgConfig::MIDI_TEST_JACK
               FIXTURES midi_learn_jack_server
               ENVIRONMENT JACK_DEFAULT_SERVER=${_midi_learn_jack_server} JACK_NO_AUDIO_RESERVATION=1)
add_dependencies(test_midi_learn_jack tonebench-unit-host)
