# tonebench_jack_fixture(<fixture> <server variable> LABELS <labels>...)
# Registers a ctest fixture that starts a private jackd (dummy driver, 48000 Hz,
# 256 frames) before the tests that require <fixture> and stops it after them. Its
# server name, unique per build tree, goes into <server variable>; tests reach it with
# JACK_DEFAULT_SERVER=<name>.
function(tonebench_jack_fixture FIXTURE SERVER_VAR)
  cmake_parse_arguments(F "" "" "LABELS" ${ARGN})
  string(MD5 _hash "${CMAKE_BINARY_DIR}/${FIXTURE}")
  string(SUBSTRING "${_hash}" 0 10 _hash)
  set(_server "tonebench-test-${_hash}")
  set(_pidfile "${CMAKE_BINARY_DIR}/${_server}.pid")
  set(_script "${PROJECT_SOURCE_DIR}/tests/support/jackd-server.sh")
  add_test(NAME ${FIXTURE}_start COMMAND bash ${_script} start ${_server} ${_pidfile})
  add_test(NAME ${FIXTURE}_stop COMMAND bash ${_script} stop ${_pidfile})
  set_tests_properties(${FIXTURE}_start PROPERTIES FIXTURES_SETUP ${FIXTURE} LABELS "${F_LABELS}" TIMEOUT 120)
  set_tests_properties(${FIXTURE}_stop PROPERTIES FIXTURES_CLEANUP ${FIXTURE} LABELS "${F_LABELS}" TIMEOUT 120)
  set(${SERVER_VAR} ${_server} PARENT_SCOPE)
endfunction()
