find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(nlohmann_json REQUIRED)
add_executable(fuzz_session ${CMAKE_CURRENT_LIST_DIR}/SessionFuzz.cpp
  ${PROJECT_SOURCE_DIR}/session/Base64.cpp ${PROJECT_SOURCE_DIR}/session/SessionJson.cpp
  ${PROJECT_SOURCE_DIR}/session/Validation.cpp ${PROJECT_SOURCE_DIR}/platform/files/Property.cpp
  ${PROJECT_SOURCE_DIR}/platform/files/PropertyBounds.cpp
  ${PROJECT_SOURCE_DIR}/rack/HostError.cpp ${PROJECT_SOURCE_DIR}/rack/Text.cpp
  ${PROJECT_SOURCE_DIR}/catalog/Plugin.cpp)
target_include_directories(fuzz_session PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(fuzz_session PRIVATE QT_NO_KEYWORDS)
target_compile_options(fuzz_session PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_session PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_session PRIVATE Qt6::Core PkgConfig::PLIST nlohmann_json::nlohmann_json)
