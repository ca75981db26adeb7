include(GoogleTest)

# korvo_add_test(NAME SOURCES a.cpp b.cpp LIBS korvo::core LABELS unit schema)
# One GoogleTest executable whose cases ctest discovers one by one.
function(korvo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # Discovery passes the properties on as one flat list, so of several labels only the first
  # arrives. The whole list is set again on the discovered cases (${name}_TESTS), read after them.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

# korvo_add_fuzz(NAME SOURCES target.cpp LIBS korvo::core SEEDS dir)
# A fuzz target defines LLVMFuzzerTestOneInput. Ordinary builds link it to a replay main so every
# build compiles it and ctest replays the seed folder (and every crash kept there); with
# KORVO_LIBFUZZER it links against libFuzzer instead.
function(korvo_add_fuzz name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(KORVO_LIBFUZZER)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_SEEDS AND NOT KORVO_LIBFUZZER)
    add_test(NAME ${name}.replay COMMAND ${name} ${ARG_SEEDS})
    set_tests_properties(${name}.replay PROPERTIES LABELS "fuzz" TIMEOUT 300)
  endif()
endfunction()
