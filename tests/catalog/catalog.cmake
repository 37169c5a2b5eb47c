tonebench_test(NAME catalog_scan LABELS catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CatalogTest.cpp
  LIBS tb_catalog)
tonebench_test(NAME catalog_picker_model LABELS catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PickerModelTest.cpp
  LIBS tb_catalog)
