# Shared by tests of every layer. An object library, so the replaced allocation
# functions always reach the test binary.
add_library(tb_test_allocations OBJECT AllocationCounter.cpp)
target_include_directories(tb_test_allocations PUBLIC ${PROJECT_SOURCE_DIR}/tests)

tonebench_test(NAME allocation_counter LABELS support engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AllocationCounterTest.cpp LIBS tb_test_allocations)
