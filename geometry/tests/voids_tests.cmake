# Opening cutting: cutters, frames, synthesis, the rungs of the cut ladder and the void program.
korvo_add_test(korvo_geometry_voids_tests
  SOURCES voids_cutter_test.cpp voids_execution_test.cpp
  LIBS korvo::geometry
  LABELS voids)
target_include_directories(korvo_geometry_voids_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
