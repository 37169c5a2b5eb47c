tonebench_test(NAME tasks LABELS tasks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TaskTest.cpp ${CMAKE_CURRENT_LIST_DIR}/WaitTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OffMainTest.cpp
  LIBS tb_platform_tasks tb_test_qt)
