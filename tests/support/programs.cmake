# Running the project's executables from tests.
add_library(tb_test_programs STATIC ${CMAKE_CURRENT_LIST_DIR}/Programs.cpp)
target_include_directories(tb_test_programs PUBLIC ${PROJECT_SOURCE_DIR}/tests)
