find_package(nlohmann_json REQUIRED)
tonebench_test(NAME session_format LABELS session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormatTest.cpp ${CMAKE_CURRENT_LIST_DIR}/FileTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/BoundedChild.cpp ${PROJECT_SOURCE_DIR}/tests/support/Syncs.cpp
  LIBS tb_session tb_test_qt nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
target_compile_definitions(test_session_format PRIVATE
  SESSION_WRITER="$<TARGET_FILE:session_writer>" SESSION_SEEDS="${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/session"
  STATE_SEEDS="${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/property_list")
add_executable(session_writer ${CMAKE_CURRENT_LIST_DIR}/SessionWriter.cpp)
target_link_libraries(session_writer PRIVATE tb_session)
target_include_directories(session_writer PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(test_session_format session_writer)
tonebench_test(NAME session_restore LABELS session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RestoreTest.cpp ${PROJECT_SOURCE_DIR}/tests/rack/ScriptedUnits.cpp
  LIBS tb_session tb_platform_audio_scripted tb_test_qt)
target_include_directories(test_session_restore PRIVATE ${PROJECT_SOURCE_DIR}/tests/rack)
target_compile_options(test_session_restore PRIVATE -Wno-missing-field-initializers)
