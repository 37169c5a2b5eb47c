add_executable(fuzz_property_list ${CMAKE_CURRENT_LIST_DIR}/PropertyListFuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/files/Property.cpp ${PROJECT_SOURCE_DIR}/platform/files/PropertyBounds.cpp)
target_include_directories(fuzz_property_list PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(fuzz_property_list PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_property_list PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_property_list PRIVATE PkgConfig::PLIST)
