# Installing into a fresh prefix: the program, its desktop entry and its icon.
add_test(NAME install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install-test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install PROPERTIES LABELS "app;install" TIMEOUT 120)
