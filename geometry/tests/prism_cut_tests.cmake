# The prismatic opening cut: its building blocks, the cut of host triangles, and the finishing
# repairs. Private headers are reachable.
korvo_add_test(korvo_geometry_prism_cut_tests
  SOURCES prism_cut_parts_test.cpp prism_cut_cut_test.cpp prism_cut_finish_test.cpp
  LIBS korvo::geometry
  LABELS prism_cut)
target_include_directories(korvo_geometry_prism_cut_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
