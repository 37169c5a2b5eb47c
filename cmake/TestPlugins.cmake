# The plug-ins every test sees: those of the Debian packages scripts/setup installs,
# linked into one folder per format that the tests get as its search path. Plug-ins
# the user has installed besides never reach a test.

# Links each file of the packages named after `pattern` whose path matches it (its name the first
# group) into `folder`, made anew.
function(tonebench_link_test_plugins folder pattern)
  execute_process(COMMAND dpkg-query -L ${ARGN}
    OUTPUT_VARIABLE _files RESULT_VARIABLE _status ERROR_QUIET)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "The test plug-ins (${ARGN}) are not installed: run scripts/setup")
  endif()
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  string(REPLACE "\n" ";" _files "${_files}")
  foreach(_file IN LISTS _files)
    if(_file MATCHES "${pattern}")
      file(CREATE_LINK ${_file} ${folder}/${CMAKE_MATCH_1} SYMBOLIC)
    endif()
  endforeach()
endfunction()

set(TONEBENCH_TEST_LV2_PACKAGES lv2-dev mda-lv2 lv2-examples x42-plugins)
set(TONEBENCH_TEST_LV2_PATH ${CMAKE_BINARY_DIR}/test-lv2)
tonebench_link_test_plugins(${TONEBENCH_TEST_LV2_PATH} "^/usr/lib/lv2/([^/]+\\.lv2)$"
  ${TONEBENCH_TEST_LV2_PACKAGES})

# LADSPA: the SDK's examples and one Debian collection.
set(TONEBENCH_TEST_LADSPA_PATH ${CMAKE_BINARY_DIR}/test-ladspa)
tonebench_link_test_plugins(${TONEBENCH_TEST_LADSPA_PATH} "^/usr/lib/ladspa/([^/]+\\.so)$"
  ladspa-sdk swh-plugins)

# DSSI: two Debian synths.
set(TONEBENCH_TEST_DSSI_PATH ${CMAKE_BINARY_DIR}/test-dssi)
tonebench_link_test_plugins(${TONEBENCH_TEST_DSSI_PATH} "^/usr/lib/dssi/([^/]+\\.so)$"
  hexter xsynth-dssi)

# Our own test instrument and effect (tests/plugins), built into a folder per format.
# The framework keeps the LV2 bundles beside their generated manifests.
set(TONEBENCH_TEST_DPF_LV2_PATH ${CMAKE_BINARY_DIR}/tests/plugins/bin)
foreach(_format ladspa dssi clap vst3)
  string(TOUPPER ${_format} _upper)
  set(TONEBENCH_TEST_DPF_${_upper}_PATH ${CMAKE_BINARY_DIR}/test-dpf/${_format})
endforeach()

# CLAP: Debian ships no CLAP plug-ins, so the tests see our own. CLAP_PATH only comes
# before the format's usual folders; the tests also set TONEBENCH_CLAP_PATH_ONLY, so
# that the provider looks nowhere else.
set(TONEBENCH_TEST_CLAP_PATH ${TONEBENCH_TEST_DPF_CLAP_PATH})
