# The JACK Transport menu in the running application, on the transport tests' private
# jackd, one test program at a time: both move JACK's one transport.
get_property(_transport_jack_server GLOBAL PROPERTY tonebench_transport_jack_server)
tonebench_test(NAME app_transport LABELS app transport jack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/JackTransportMenuTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_audio_system tb_platform_units_builtin
       PkgConfig::APP_TEST_JACK Qt6::Test
  FIXTURES transport_jack_server
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_transport
              JACK_DEFAULT_SERVER=${_transport_jack_server} JACK_NO_AUDIO_RESERVATION=1)
set_tests_properties(app_transport PROPERTIES RESOURCE_LOCK transport_jack_server)
