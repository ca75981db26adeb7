# The exact kernel's number types and predicate ladder, checked against GMP.
korvo_add_test(korvo_geometry_kernel_tests
  SOURCES kernel_fixed_int_test.cpp kernel_levels_test.cpp kernel_predicates_test.cpp kernel_fixed_test.cpp
    kernel_oracle_test.cpp
  LIBS korvo::geometry PkgConfig::GMP
  LABELS kernel)
target_include_directories(korvo_geometry_kernel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)

korvo_add_fuzz(korvo_fuzz_kernel_ladder SOURCES fuzz/kernel_ladder_fuzz.cpp LIBS korvo::geometry PkgConfig::GMP
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/kernel_ladder)
target_include_directories(korvo_fuzz_kernel_ladder PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src ${CMAKE_CURRENT_SOURCE_DIR})

# korvo-probe predicate on the committed case file of edge cases, against the same oracle.
korvo_add_test(korvo_geometry_kernel_probe_tests
  SOURCES kernel_probe_cases_test.cpp
  LIBS korvo::geometry PkgConfig::GMP nlohmann_json::nlohmann_json
  LABELS kernel)
target_include_directories(korvo_geometry_kernel_probe_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
target_compile_definitions(korvo_geometry_kernel_probe_tests PRIVATE
  KORVO_PROBE="$<TARGET_FILE:korvo-probe>"
  KORVO_PREDICATE_CASES="${CMAKE_CURRENT_SOURCE_DIR}/data/kernel_predicate_cases.txt")
add_dependencies(korvo_geometry_kernel_probe_tests korvo-probe)
