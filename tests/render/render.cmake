# tonebench-render as a user runs it, with the built-in units and the test bundle only
# (LV2_PATH pinned).
pkg_check_modules(RENDER_TEST_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
tonebench_test(NAME render LABELS render
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RenderTest.cpp
  LIBS tb_session tb_platform_units_lv2 tb_test_programs PkgConfig::RENDER_TEST_SNDFILE
  ENVIRONMENT "LV2_PATH=${CMAKE_BINARY_DIR}/tests/lv2;XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/cache")
target_compile_definitions(test_render PRIVATE TONEBENCH_RENDER="$<TARGET_FILE:tonebench-render>")
add_dependencies(test_render tonebench-render tonebench-unit-host misbehaving_lv2)

# The program's own command line, answered without a display.
tonebench_test(NAME command_line LABELS render app
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp LIBS tb_test_programs)
target_compile_definitions(test_command_line PRIVATE TONEBENCH_PROGRAM="$<TARGET_FILE:tonebench>")
add_dependencies(test_command_line tonebench)
