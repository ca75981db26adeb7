# The exact booleans: abutting weld, plane-weld lifts, surface tests, classification and the boolean
# drivers.
korvo_add_test(korvo_geometry_booleans_tests
  SOURCES booleans_weld_test.cpp booleans_classify_test.cpp booleans_driver_test.cpp booleans_weld_guard_test.cpp
    booleans_bridge_test.cpp
  LIBS korvo::geometry PkgConfig::GMP
  LABELS booleans)
target_include_directories(korvo_geometry_booleans_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)

korvo_add_fuzz(korvo_fuzz_boolean SOURCES fuzz/boolean_fuzz.cpp LIBS korvo::geometry PkgConfig::GMP
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/boolean)
target_include_directories(korvo_fuzz_boolean PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src ${CMAKE_CURRENT_SOURCE_DIR})

# korvo-probe boolean on small fixture files.
korvo_add_test(korvo_geometry_booleans_probe_tests
  SOURCES booleans_probe_test.cpp
  LIBS nlohmann_json::nlohmann_json
  LABELS booleans)
target_compile_definitions(korvo_geometry_booleans_probe_tests PRIVATE
  KORVO_PROBE="$<TARGET_FILE:korvo-probe>"
  KORVO_BOOLEAN_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data/boolean")
add_dependencies(korvo_geometry_booleans_probe_tests korvo-probe)

# The drivers' volumes against CGAL's exact corefinement (CGAL only as a test oracle).
find_package(CGAL QUIET)
if(CGAL_FOUND)
  korvo_add_test(korvo_geometry_booleans_cgal_tests
    SOURCES booleans_cgal_oracle_test.cpp
    LIBS korvo::geometry PkgConfig::GMP CGAL::CGAL
    LABELS cgal_oracle booleans)
  target_include_directories(korvo_geometry_booleans_cgal_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
  target_compile_options(korvo_geometry_booleans_cgal_tests PRIVATE -Wno-maybe-uninitialized)
endif()
