# The LV2 bundles every test sees: those of the Debian packages scripts/setup installs,
# linked into one folder that the tests get as LV2_PATH. Plug-ins the user has
# installed besides never reach a test.
set(TONEBENCH_TEST_LV2_PACKAGES lv2-dev mda-lv2 lv2-examples x42-plugins)
set(TONEBENCH_TEST_LV2_PATH ${CMAKE_BINARY_DIR}/test-lv2)

execute_process(COMMAND dpkg-query -L ${TONEBENCH_TEST_LV2_PACKAGES}
  OUTPUT_VARIABLE _files RESULT_VARIABLE _status ERROR_QUIET)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "The test plug-ins (${TONEBENCH_TEST_LV2_PACKAGES}) are not installed: run scripts/setup")
endif()
file(REMOVE_RECURSE ${TONEBENCH_TEST_LV2_PATH})
file(MAKE_DIRECTORY ${TONEBENCH_TEST_LV2_PATH})
string(REPLACE "\n" ";" _files "${_files}")
foreach(_file IN LISTS _files)
  if(_file MATCHES "^/usr/lib/lv2/([^/]+\\.lv2)$")
    file(CREATE_LINK ${_file} ${TONEBENCH_TEST_LV2_PATH}/${CMAKE_MATCH_1} SYMBOLIC)
  endif()
endforeach()
