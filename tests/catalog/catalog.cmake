tonebench_test(NAME catalog_scan LABELS catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CatalogTest.cpp
  LIBS tb_catalog)
