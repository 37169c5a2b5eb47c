# CLAP through the shared file-format pieces: our own DPF-built plug-ins (CLAP_PATH
# pinned to them), compared with their LV2 forms, and fixtures of our own for what those
# cannot show.
set(_clap_fixtures ${CMAKE_BINARY_DIR}/tests/clap-fixtures)
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()
foreach(_kind fixtures no-entry)
  add_library(clap_${_kind} MODULE ${CMAKE_CURRENT_LIST_DIR}/clap/Fixtures.c)
  target_include_directories(clap_${_kind} SYSTEM PRIVATE /usr/share/dpf/distrho/src)
  target_link_libraries(clap_${_kind} PRIVATE PkgConfig::X11)
  set_target_properties(clap_${_kind} PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME ${_kind}
    LIBRARY_OUTPUT_DIRECTORY ${_clap_fixtures})
endforeach()
target_compile_definitions(clap_no-entry PRIVATE WITHOUT_ENTRY)

tonebench_test(NAME clap LABELS units clap isolation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClapTest.cpp
  LIBS tb_platform_units_clap tb_platform_units_lv2 tb_catalog tb_test_allocations
  ENVIRONMENT LV2_PATH=${TONEBENCH_TEST_DPF_LV2_PATH})
add_dependencies(test_clap clap_fixtures clap_no-entry tonebench_test_plugins tonebench-unit-host)
target_compile_definitions(test_clap PRIVATE TONEBENCH_CLAP_FIXTURES="${_clap_fixtures}")

# Every format's form of our own plug-ins against the LV2 form.
tonebench_test(NAME formats_compared LABELS units clap ladspa isolation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormatsComparedTest.cpp
  LIBS tb_platform_units_clap tb_platform_units_ladspa tb_platform_units_lv2 tb_test_allocations
  ENVIRONMENT LV2_PATH=${TONEBENCH_TEST_DPF_LV2_PATH} LADSPA_PATH=${TONEBENCH_TEST_DPF_LADSPA_PATH}
    DSSI_PATH=${TONEBENCH_TEST_DPF_DSSI_PATH})
add_dependencies(test_formats_compared tonebench_test_plugins tonebench-unit-host)

# A plug-in's own X11 interface in the editor window, in process and isolated, on a
# private X server.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME clap_editor LABELS clap views x11 isolation
  SOURCES ${PROJECT_SOURCE_DIR}/tests/views/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/ClapEditorTest.cpp
    ${PROJECT_SOURCE_DIR}/tests/views/X11Windows.cpp
  LIBS tb_views tb_platform_units_clap PkgConfig::X11 Qt6::Test
  LAUNCHER ${PROJECT_SOURCE_DIR}/tests/views/with-xvfb)
add_dependencies(test_clap_editor clap_fixtures tonebench-unit-host)
target_compile_definitions(test_clap_editor PRIVATE TONEBENCH_CLAP_FIXTURES="${_clap_fixtures}")
