# Live inputs through a monitoring track on real devices: a private JACK server (one
# clock), and an ALSA PCM of the test's own configuration on its own clock.
# The JACK test shares the devices' server, one test at a time: both are "Tonebench".
tonebench_test(NAME devices_monitoring_jack LABELS devices inputs jack
               SOURCES MonitoringTest.cpp
               LIBS tb_rack tb_devices tb_engine tb_platform_audio_system PkgConfig::DEVICES_TEST_JACK tb_test_qt
               FIXTURES devices_jack_server
               ENVIRONMENT JACK_DEFAULT_SERVER=${_devices_jack_server} JACK_NO_AUDIO_RESERVATION=1)
set_tests_properties(devices_jack devices_monitoring_jack PROPERTIES RESOURCE_LOCK devices_jack_server)
tonebench_test(NAME devices_second_clock LABELS devices inputs
               SOURCES SecondClockTest.cpp
               LIBS tb_rack tb_devices tb_engine tb_platform_audio_system tb_test_qt
               ENVIRONMENT ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:${CMAKE_CURRENT_SOURCE_DIR}/second-clock.conf
                           TB_LINE_SIGNAL=${CMAKE_CURRENT_BINARY_DIR}/second-clock-line.raw)
find_package(Qt6 REQUIRED COMPONENTS Widgets)
tonebench_test(NAME devices_setup_jack LABELS devices setup jack
               SOURCES SetupOnJackTest.cpp ${PROJECT_SOURCE_DIR}/tests/app/AppMain.cpp
                       ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
               LIBS tb_app tb_platform_audio_system tb_platform_units_builtin
               FIXTURES devices_jack_server
               ENVIRONMENT JACK_DEFAULT_SERVER=${_devices_jack_server} JACK_NO_AUDIO_RESERVATION=1
                           QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/setup-jack)
set_tests_properties(devices_setup_jack PROPERTIES RESOURCE_LOCK devices_jack_server)
