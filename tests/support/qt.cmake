# A test main with a QCoreApplication, and helpers that drive its event loop.
find_package(Qt6 REQUIRED COMPONENTS Core)
add_library(tb_test_qt OBJECT ${CMAKE_CURRENT_LIST_DIR}/QtCoreMain.cpp ${CMAKE_CURRENT_LIST_DIR}/EventLoop.cpp)
target_include_directories(tb_test_qt PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tb_test_qt PUBLIC tb_platform_tasks Qt6::Core GTest::gtest)
