tonebench_test(NAME engine_transport LABELS engine transport
  SOURCES JackPositionTest.cpp
  LIBS tb_engine)
