# The exact arrangement: budgets, broad phase, interner, triangle intersection, retriangulation,
# mixed segments and the arrangement drivers.
korvo_add_test(korvo_geometry_arrangement_tests
  SOURCES arrangement_budget_test.cpp arrangement_broadphase_test.cpp arrangement_exact_test.cpp
    arrangement_retriangulate_test.cpp arrangement_driver_test.cpp
  LIBS korvo::geometry PkgConfig::GMP
  LABELS arrangement)
target_include_directories(korvo_geometry_arrangement_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)

korvo_add_fuzz(korvo_fuzz_arrangement SOURCES fuzz/arrangement_fuzz.cpp LIBS korvo::geometry PkgConfig::GMP
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/arrangement)
target_include_directories(korvo_fuzz_arrangement PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src ${CMAKE_CURRENT_SOURCE_DIR})

# The cut vertices against CGAL's corefinement (CGAL only as a test oracle).
find_package(CGAL QUIET)
if(CGAL_FOUND)
  korvo_add_test(korvo_geometry_arrangement_cgal_tests
    SOURCES arrangement_cgal_oracle_test.cpp
    LIBS korvo::geometry PkgConfig::GMP CGAL::CGAL
    LABELS cgal_oracle arrangement)
  target_include_directories(korvo_geometry_arrangement_cgal_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
  # CGAL's corefinement trips this warning inside its own headers.
  target_compile_options(korvo_geometry_arrangement_cgal_tests PRIVATE -Wno-maybe-uninitialized)
endif()

# The probe's OFF and OBJ readers.
korvo_add_fuzz(korvo_fuzz_mesh_file SOURCES fuzz/mesh_file_fuzz.cpp ${PROJECT_SOURCE_DIR}/tools/korvo-probe/mesh_file.cpp
  LIBS korvo::geometry fmt::fmt SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/mesh_file)
target_include_directories(korvo_fuzz_mesh_file PRIVATE ${PROJECT_SOURCE_DIR}/tools/korvo-probe)

# korvo-probe arrange on small fixture files.
korvo_add_test(korvo_geometry_arrangement_probe_tests
  SOURCES arrangement_probe_test.cpp
  LIBS nlohmann_json::nlohmann_json
  LABELS arrangement)
target_compile_definitions(korvo_geometry_arrangement_probe_tests PRIVATE
  KORVO_PROBE="$<TARGET_FILE:korvo-probe>"
  KORVO_ARRANGE_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data/arrange")
add_dependencies(korvo_geometry_arrangement_probe_tests korvo-probe)
