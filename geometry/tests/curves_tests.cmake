# Tests of the curve readers and samplers, alignments, grid and linear placements.
korvo_add_test(korvo_geometry_curve_tests
  SOURCES curve_source_test.cpp curve_sampler_test.cpp profile_curves_test.cpp alignment_test.cpp grid_linear_placement_test.cpp
  LIBS korvo::geometry
  LABELS curves)
target_include_directories(korvo_geometry_curve_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# Curves, alignments and placements over arbitrary files.
korvo_add_fuzz(korvo_fuzz_curves SOURCES fuzz/curves_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/curves)
target_include_directories(korvo_fuzz_curves PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
