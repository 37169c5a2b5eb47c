tonebench_bench(NAME state SOURCES ${CMAKE_CURRENT_LIST_DIR}/StateBench.cpp LIBS tb_session)
