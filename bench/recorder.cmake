tonebench_bench(NAME recorder SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecorderBench.cpp LIBS tb_platform_files)
