# The system device layer against a private JACK server.
pkg_check_modules(DEVICES_TEST_JACK REQUIRED IMPORTED_TARGET jack)
tonebench_jack_fixture(devices_jack_server _devices_jack_server LABELS devices jack)
tonebench_test(NAME devices_jack LABELS devices jack
               SOURCES JackTest.cpp StreamLifeCycleTest.cpp $<TARGET_OBJECTS:tb_test_allocations>
               LIBS tb_devices tb_engine tb_platform_audio_system PkgConfig::DEVICES_TEST_JACK
               FIXTURES devices_jack_server
               ENVIRONMENT JACK_DEFAULT_SERVER=${_devices_jack_server}
                           JACK_NO_AUDIO_RESERVATION=1
                           TB_JACKD_SCRIPT=${PROJECT_SOURCE_DIR}/tests/support/jackd-server.sh)
