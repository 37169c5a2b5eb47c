# MIDI through the program's JACK client, against a private JACK server. The app's
# MIDI menu test shares the server, one test program at a time (both are Tonebench).
pkg_check_modules(MIDI_TEST_JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(MIDI_TEST_ALSA REQUIRED IMPORTED_TARGET alsa)
tonebench_jack_fixture(midi_jack_server _midi_jack_server LABELS midi jack)
set_property(GLOBAL PROPERTY tonebench_midi_jack_server ${_midi_jack_server})
tonebench_test(NAME midi_jack LABELS midi jack
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/JackMidiTest.cpp $<TARGET_OBJECTS:tb_test_allocations>
               LIBS tb_midi tb_devices tb_engine tb_platform_audio_system tb_platform_midi_system
                    PkgConfig::MIDI_TEST_JACK PkgConfig::MIDI_TEST_ALSA
               FIXTURES midi_jack_server
               ENVIRONMENT JACK_DEFAULT_SERVER=${_midi_jack_server} JACK_NO_AUDIO_RESERVATION=1)
set_tests_properties(midi_jack PROPERTIES RESOURCE_LOCK midi_jack_server)
