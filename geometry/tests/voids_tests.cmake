# Opening cutting: cutters, frames, synthesis, the rungs of the cut ladder and the void program.
korvo_add_test(korvo_geometry_voids_tests
  SOURCES voids_cutter_test.cpp voids_execution_test.cpp voids_program_test.cpp voids_rect_test.cpp voids_bool2d_test.cpp voids_sweep_test.cpp voids_coaxial_test.cpp
          voids_frame_snap_test.cpp voids_stepwise_test.cpp voids_local_frame_test.cpp
  LIBS korvo::geometry
  LABELS voids)
target_include_directories(korvo_geometry_voids_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)

korvo_add_fuzz(korvo_fuzz_openings SOURCES fuzz/openings_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/openings)
target_include_directories(korvo_fuzz_openings PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# The opening probe: items placed one by one, its requests and its protocol.
korvo_add_test(korvo_geometry_opening_probe_tests
  SOURCES opening_probe_test.cpp
  LIBS korvo::geometry
  LABELS voids)
target_include_directories(korvo_geometry_opening_probe_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
