# The prismatic opening cut: its building blocks, the cut of host triangles, and the finishing
# repairs. Private headers are reachable.
korvo_add_test(korvo_geometry_prism_cut_tests
  SOURCES prism_cut_parts_test.cpp prism_cut_cut_test.cpp prism_cut_finish_test.cpp prism_cut_detect_test.cpp
    prism_cut_driver_test.cpp prism_cut_verdict_test.cpp
  LIBS korvo::geometry
  LABELS prism_cut)
target_include_directories(korvo_geometry_prism_cut_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# A host and openings decoded from bytes through the prism strategy.
korvo_add_fuzz(korvo_fuzz_prism_cut SOURCES fuzz/prism_cut_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/prism_cut)
target_include_directories(korvo_fuzz_prism_cut PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
