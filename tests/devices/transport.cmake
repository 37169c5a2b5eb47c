# JACK's transport followed and led, against a private JACK server with Debian's
# jack_transport as the other program.
tonebench_jack_fixture(transport_jack_server _transport_jack_server LABELS transport jack)
set_property(GLOBAL PROPERTY tonebench_transport_jack_server ${_transport_jack_server})
tonebench_test(NAME devices_transport LABELS transport devices jack
               SOURCES JackTransportTest.cpp $<TARGET_OBJECTS:tb_test_allocations>
               LIBS tb_devices tb_engine tb_platform_audio_system PkgConfig::DEVICES_TEST_JACK
               FIXTURES transport_jack_server
               ENVIRONMENT JACK_DEFAULT_SERVER=${_transport_jack_server} JACK_NO_AUDIO_RESERVATION=1)
set_tests_properties(devices_transport PROPERTIES RESOURCE_LOCK transport_jack_server)
