tonebench_bench(NAME render SOURCES RenderBench.cpp LIBS tb_engine)
