if(TARGET tb_platform_units_builtin)
tonebench_test(NAME units_builtin LABELS units builtin
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/builtin/BuiltinUnitsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builtin/SynthTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builtin/EffectsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builtin/RealTimeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builtin/RecordedOutputTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builtin/VectorExponentialsTest.cpp
  LIBS tb_platform_units_builtin tb_test_allocations)
endif()
if(TARGET tb_platform_units_builtin AND TARGET tb_engine)
  tonebench_test(NAME units_builtin_engine LABELS units builtin
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/builtin/InEngineTest.cpp
    LIBS tb_platform_units_builtin tb_engine tb_test_allocations)
endif()
