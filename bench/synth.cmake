if(TARGET tb_platform_units_builtin)
  tonebench_bench(NAME synth SOURCES ${CMAKE_CURRENT_LIST_DIR}/synth.cpp LIBS tb_platform_units_builtin)
endif()
