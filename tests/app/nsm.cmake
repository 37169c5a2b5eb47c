# The program under a scripted session manager (OSC over loopback UDP): in process on
# scripted devices, and the real program on a private jackd.
pkg_check_modules(NSM_TEST_LIBLO REQUIRED IMPORTED_TARGET liblo)
pkg_check_modules(NSM_TEST_JACK REQUIRED IMPORTED_TARGET jack)
add_library(tb_test_nsm OBJECT ${PROJECT_SOURCE_DIR}/tests/support/ScriptedNsm.cpp)
target_include_directories(tb_test_nsm PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tb_test_nsm PUBLIC PkgConfig::NSM_TEST_LIBLO)
tonebench_test(NAME app_nsm LABELS app session nsm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/NsmTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_app tb_platform_audio_scripted tb_platform_units_builtin tb_test_nsm Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_nsm)
tonebench_test(NAME app_nsm_program LABELS app session nsm jack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NsmProcessTest.cpp
  LIBS tb_test_qt tb_test_nsm tb_session PkgConfig::NSM_TEST_JACK
  FIXTURES app_jack_server
  ENVIRONMENT TB_TONEBENCH=$<TARGET_FILE:tonebench> JACK_DEFAULT_SERVER=${_app_jack_server}
              JACK_NO_AUDIO_RESERVATION=1 QT_QPA_PLATFORM=offscreen
              XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_nsm_program)
set_tests_properties(app_nsm_program PROPERTIES RESOURCE_LOCK app_jack_server)
add_dependencies(test_app_nsm_program tonebench)
