find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME views_generic_editor LABELS views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/GenericEditorTest.cpp
  LIBS tb_views tb_platform_units_builtin tb_platform_units_lv2 Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(test_views_generic_editor PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")

# Plug-in interfaces need an X server: the test runs on a private Xvfb.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
tonebench_test(NAME views_lv2_ui LABELS views x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/Lv2UiTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11Windows.cpp
  LIBS tb_views tb_platform_units_builtin PkgConfig::X11 Qt6::Test
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with-xvfb)
target_compile_definitions(test_views_lv2_ui PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")

tonebench_test(NAME views_editor_on_screen LABELS views x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/EditorOnScreenTest.cpp
  LIBS tb_views tb_platform_units_builtin Qt6::Test
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with-xvfb)
target_compile_definitions(test_views_editor_on_screen PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")

# Interfaces of other toolkits, each in a process of its own, on a private X server,
# with abGate's and the LV2 examples' plug-ins only.
set(TONEBENCH_EDITORS_LV2_PATH ${CMAKE_BINARY_DIR}/test-lv2-editors)
tonebench_link_test_plugins(${TONEBENCH_EDITORS_LV2_PATH} "^/usr/lib/lv2/([^/]+\\.lv2)$"
  lv2-dev lv2-examples abgate)
tonebench_test(NAME views_toolkit_editors LABELS editors views x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/ToolkitEditorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11Windows.cpp
  LIBS tb_views tb_platform_units_lv2 tb_platform_units_isolated tb_platform_units_builtin PkgConfig::X11 Qt6::Test
  ENVIRONMENT LV2_PATH=${TONEBENCH_EDITORS_LV2_PATH}
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with-xvfb)
add_dependencies(test_views_toolkit_editors tonebench-unit-host tonebench-interface-host)
target_compile_definitions(test_views_toolkit_editors PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots"
  TONEBENCH_SILENT_INTERFACE="${CMAKE_CURRENT_LIST_DIR}/silent-interface")

# Interfaces that need the plug-in's instance (Calf's), shown on a toolkit thread of
# the process holding the plug-in, with Calf's and the LV2 examples' plug-ins only.
set(TONEBENCH_INSTANCE_EDITORS_LV2_PATH ${CMAKE_BINARY_DIR}/test-lv2-instance-editors)
tonebench_link_test_plugins(${TONEBENCH_INSTANCE_EDITORS_LV2_PATH} "^/usr/lib/lv2/([^/]+\\.lv2)$"
  lv2-dev lv2-examples calf-plugins)
tonebench_test(NAME views_instance_editors LABELS editors views x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/InstanceEditorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11Windows.cpp
  LIBS tb_views tb_platform_units_lv2 tb_platform_units_isolated tb_platform_units_builtin tb_test_allocations
    PkgConfig::X11 Qt6::Test
  # GTK runs in this process too, for the render check: Qt keeps off GLib's main loop.
  ENVIRONMENT LV2_PATH=${TONEBENCH_INSTANCE_EDITORS_LV2_PATH}:${CMAKE_CURRENT_LIST_DIR}/lv2
    QT_NO_GLIB=1
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with-xvfb)
add_dependencies(test_views_instance_editors tonebench-unit-host tonebench-interface-host)
