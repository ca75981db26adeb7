# Polygon triangulation: constrained Delaunay triangulation, ear clipping, front end
# (GMP rationals are the oracle).
korvo_add_test(korvo_geometry_triangulation_tests
  SOURCES cdt_test.cpp earcut_test.cpp triangulation_test.cpp triangulation_property_test.cpp
  LIBS korvo::geometry PkgConfig::GMP
  LABELS triangulation)
target_include_directories(korvo_geometry_triangulation_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)

# Fuzz target: every triangulation entry point on arbitrary rings (seeds replayed by ctest).
korvo_add_fuzz(korvo_fuzz_triangulation SOURCES fuzz/triangulation_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/triangulation)
