# A bundle of test plug-ins that crash, hang, abort, die in their worker or cannot be
# loaded, with one that behaves; built into the build tree, found through the
# providers' own path.
set(TONEBENCH_MISBEHAVING_BUNDLE ${CMAKE_BINARY_DIR}/tests/lv2/misbehaving.lv2)
add_library(misbehaving_lv2 MODULE ${CMAKE_CURRENT_LIST_DIR}/bundle/misbehaving.c)
set_target_properties(misbehaving_lv2 PROPERTIES PREFIX "" OUTPUT_NAME misbehaving
  LIBRARY_OUTPUT_DIRECTORY ${TONEBENCH_MISBEHAVING_BUNDLE})
# Its library needs a function nothing provides: the loader refuses it.
add_library(unlinked_lv2 MODULE ${CMAKE_CURRENT_LIST_DIR}/bundle/unlinked.c)
set_target_properties(unlinked_lv2 PROPERTIES PREFIX "" OUTPUT_NAME unlinked
  LIBRARY_OUTPUT_DIRECTORY ${TONEBENCH_MISBEHAVING_BUNDLE})
add_dependencies(misbehaving_lv2 unlinked_lv2)
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundle/manifest.ttl.in ${TONEBENCH_MISBEHAVING_BUNDLE}/manifest.ttl @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundle/misbehaving.ttl ${TONEBENCH_MISBEHAVING_BUNDLE}/misbehaving.ttl COPYONLY)

tonebench_test(NAME isolation LABELS isolation units lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IsolationTest.cpp
  LIBS tb_engine tb_platform_units_lv2 tb_platform_units_isolated tb_test_allocations)
tonebench_test(NAME isolation_failures LABELS isolation rack lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FailuresTest.cpp
  LIBS tb_rack tb_devices tb_platform_audio_system tb_platform_units_lv2 tb_platform_units_builtin tb_test_qt)
# Nineteen helpers and their render threads on deadlines: counted as four of the tests
# that run at once, so that a full machine does not starve them into being declared hung.
set_tests_properties(isolation_failures PROPERTIES PROCESSORS 4)
foreach(t test_isolation test_isolation_failures)
  add_dependencies(${t} tonebench-unit-host misbehaving_lv2)
  target_compile_definitions(${t} PRIVATE TONEBENCH_TEST_LV2_PATH="${CMAKE_BINARY_DIR}/tests/lv2")
endforeach()

# A helper that misbehaves as it is told, swapped in for the real one: the host's
# bounds on what a plug-in process can do to it, one row per misbehaviour.
add_executable(tonebench-hostile-helper ${CMAKE_CURRENT_LIST_DIR}/HostileHelper.cpp)
target_link_libraries(tonebench-hostile-helper PRIVATE tb_platform_units_isolated)
tonebench_test(NAME isolation_hostile LABELS isolation lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostileHelperTest.cpp
  LIBS tb_platform_units_lv2 tb_platform_units_isolated)
add_dependencies(test_isolation_hostile tonebench-unit-host tonebench-hostile-helper misbehaving_lv2)
target_compile_definitions(test_isolation_hostile PRIVATE TONEBENCH_TEST_LV2_PATH="${CMAKE_BINARY_DIR}/tests/lv2"
  TONEBENCH_HOSTILE_HELPER="$<TARGET_FILE:tonebench-hostile-helper>")

# The helper's own interface in the host's window needs an X server: a private Xvfb.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
tonebench_test(NAME isolation_editor LABELS isolation views x11
  SOURCES ${PROJECT_SOURCE_DIR}/tests/views/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/IsolatedEditorTest.cpp
    ${PROJECT_SOURCE_DIR}/tests/views/X11Windows.cpp
  LIBS tb_views tb_platform_units_lv2 tb_platform_units_isolated PkgConfig::X11 Qt6::Test
  LAUNCHER ${PROJECT_SOURCE_DIR}/tests/views/with-xvfb)
add_dependencies(test_isolation_editor tonebench-unit-host misbehaving_lv2)
target_compile_definitions(test_isolation_editor PRIVATE TONEBENCH_TEST_LV2_PATH="${CMAKE_BINARY_DIR}/tests/lv2")

# Changing the isolation of a playing rack, through the rack and session code.
tonebench_test(NAME isolation_modes LABELS isolation rack session lv2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModesTest.cpp
  LIBS tb_session tb_platform_audio_scripted tb_platform_units_lv2 tb_platform_units_builtin tb_test_qt)
add_dependencies(test_isolation_modes tonebench-unit-host misbehaving_lv2)
target_compile_definitions(test_isolation_modes PRIVATE TONEBENCH_TEST_LV2_PATH="${CMAKE_BINARY_DIR}/tests/lv2")
