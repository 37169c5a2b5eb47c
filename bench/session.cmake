tonebench_bench(NAME session SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionBench.cpp
  LIBS tb_session tb_platform_audio_scripted)
